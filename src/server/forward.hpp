// The one forwarding road of the chat handler: a request sent to a
// Destination, its answer read whole or relayed as an event stream, counted
// and recorded as the destination says. Each yields the client's answer or
// the AppError that the handler turns into the JSON error answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "error/app_error.hpp"
#include "http/server.hpp"
#include "server/app_state.hpp"
#include "server/destination.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

using PathResult = std::expected<http::Response, error::AppError>;

// Whether a whole answer carries the upstream's first "x-request-id" as
// "x-tarnwick-request-id".
enum class RequestId : std::uint8_t { Drop, Copy };

// The answer read to its end, passed on with its status, "application/json"
// and its bytes as they came.
asio::awaitable<PathResult> forward_whole(const AppState& state, Destination to,
                                          const api_types::ChatCompletionRequest& request,
                                          const std::optional<std::string>& authorization,
                                          RequestId request_id = RequestId::Drop);

// The request counted, sent with usage asked for unless the client chose,
// and answered as soon as the head is in: the destination's status and an
// event stream relayed as it comes, less the usage event the client did not
// ask for. `client_model` names it in the records.
asio::awaitable<PathResult> forward_stream(const AppState& state, Destination to,
                                           api_types::ChatCompletionRequest request,
                                           const std::optional<std::string>& authorization,
                                           std::string client_model);

}  // namespace tarnwick::server
