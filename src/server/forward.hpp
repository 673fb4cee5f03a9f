// What the chat paths share when they send a request on to the upstream or
// the local LLM server: the outgoing headers, one POST read to its end, the
// token numbers of an answer, and the JSON answers the client gets.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

// A header value the proxy passes on: only tab and the bytes 32 to 126.
bool is_plain_header_value(std::string_view value);

// "content-type" "application/json", then "authorization" when given.
http::Headers outgoing_headers(const std::optional<std::string>& authorization);

// The summed byte length of the messages' texts.
std::uint64_t message_text_bytes(const std::vector<api_types::ChatMessage>& messages);

// `server.upstream-url` with "/chat/completions" added to its path (before a
// query or fragment), slashes as they come.
std::string upstream_chat_url(const config::Config& config);

// An answer read to its end.
struct Forwarded {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
};

// Why no whole answer came: no head (Send), or a body that broke off or grew
// past the client's answer limit (Read).
struct ForwardFailure {
  enum class Stage : std::uint8_t { Send, Read };
  Stage stage;
  http::Error error;
};

asio::awaitable<std::expected<Forwarded, ForwardFailure>> post_and_read(const http::Client& client, std::string url,
                                                                        http::Headers headers, std::string body);

struct UsageTokens {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// usage.prompt_tokens and usage.completion_tokens of a JSON body, each 0 unless
// a non-negative integer; none when the body is not one JSON value.
std::optional<UsageTokens> read_usage(std::string_view body);

// The error's text with its whole cause chain, for failure records.
std::string error_chain_text(const http::Error& error);

// Seconds since `start` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// `status`, the single "content-type" "application/json", and the body.
http::Response json_answer(std::uint16_t status, std::string body);

// The JSON error answer of an AppError.
http::Response error_response(error::AppError error);

}  // namespace tarnwick::server
