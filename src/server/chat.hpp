// The "/v1/chat/completions" route: the body is decoded or rejected in plain
// text, and a decoded request goes to chat_completions, which counts it and
// sends it down one path: streaming, bypass, local, fast routing or pipeline.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_types/body.hpp"
#include "api_types/types.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

// Content type first (the body is not read without JSON), then the body
// under MAX_REQUEST_BODY_BYTES, then decoding.
asio::awaitable<http::Response> chat_route(std::shared_ptr<const AppState> state, http::Request& request);

// The handler of a decoded request.
asio::awaitable<http::Response> chat_completions(std::shared_ptr<const AppState> state,
                                                 const http::Headers& headers,
                                                 api_types::ChatCompletionRequest request);

// The first "authorization" value when it is plain header text, as sent.
std::optional<std::string> client_authorization(const http::Headers& headers);

// The first "x-tarnwick-bypass" value is "true" in any ASCII letter case.
bool bypass_requested(const http::Headers& headers);

// Status, "text/plain; charset=utf-8" and the rejection's text.
http::Response rejection_response(const api_types::BodyRejection& rejection);

}  // namespace tarnwick::server
