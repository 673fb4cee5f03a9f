/*
 * Sends one non-streaming chat completion to the configured endpoint and turns every outcome into
 * a parsed response or an AppError. create builds a per-worker ClientSet from client_settings, and
 * complete takes the calling worker's client, builds the JSON body with request_body and races the
 * post against a timer of the same timeout. After the race, and after a failed body read, a client
 * that has gone away ends the task. Otherwise timeout, transport failure, a non-2xx status and an
 * unreadable or unparsable body each become their own error text, and non-2xx bodies are shown
 * through decode_body_text.
 */
#include "llm/client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api_types/write.hpp"
#include "error/http_error.hpp"
#include "http/cancelled.hpp"
#include "llm/body_text.hpp"
#include "llm/status.hpp"
#include "log/log.hpp"

namespace tarnwick::llm {

namespace {

constexpr std::string_view kTarget = "tarnwick::llm";

// A kept connection to the local LLM server unused this long is closed, as
// HTTP client pools commonly do; one the server closes goes at once.
constexpr std::chrono::seconds kPoolIdleLimit{90};

// Far beyond any sensible setting, yet safe from overflow in the clock's arithmetic.
std::chrono::milliseconds timeout_of(const config::LlmConfig& config) {
  // A hundred years in seconds caps the setting, so even the largest timeout_secs becomes a
  // duration the clock can add; 30 stays 30 seconds.
  constexpr std::uint64_t max_secs = std::uint64_t{100} * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(config.timeout_secs, max_secs));
}

// The text that a failed read or decode of a whole answer body gives.
std::string decode_failure_text(std::string cause) {
  // The cause goes into the decode error both as it is and quoted, and the error's display text is
  // what callers embed.
  std::string debug = text::debug_quoted(cause);
  return http::Error::decode({std::move(cause), std::move(debug)}).display();
}

// A classification whose client went away ends with the request, unrecorded.
void end_if_client_left(const asio::cancellation_state& state) {
  http::end_if_cancelled(state, "client left during the LLM request");
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // as_tuple turns the wait's error into a value, so a timer cancelled when the post wins finishes
  // quietly instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

http::ClientSettings client_settings(const config::LlmConfig& config, std::size_t answer_limit) {
  http::ClientSettings settings;
  settings.timeout = timeout_of(config);
  settings.answer_limit = answer_limit;
  settings.pool_idle_timeout = kPoolIdleLimit;
  return settings;
}

std::expected<LlmClient, error::AppError> LlmClient::create(runtime::Workers workers, config::LlmConfig config,
                                                            std::size_t answer_limit) {
  auto clients = http::ClientSet::build(workers, client_settings(config, answer_limit));
  // A client set that cannot be built is reported as a configuration validation error.
  if (!clients) return std::unexpected(error::AppError(config::ConfigError::validation(clients.error().display())));
  return LlmClient(std::move(config), std::move(*clients));
}

namespace {

// The system prompt, when given, is put before the caller's messages; an empty tools list leaves
// request.tools unset.
std::string request_body(const config::LlmConfig& config, std::vector<api_types::ChatMessage> messages,
                         std::optional<std::vector<api_types::Tool>> tools, std::optional<std::string> system_prompt) {
  api_types::ChatCompletionRequest request;
  request.model = config.model;
  if (system_prompt) {
    api_types::ChatMessage system;
    system.role = api_types::Role::System;
    system.content.value = std::move(*system_prompt);
    request.messages.push_back(std::move(system));
  }
  std::move(messages.begin(), messages.end(), std::back_inserter(request.messages));
  request.temperature = config.temperature;
  request.top_p = config.top_p;
  // One complete answer is asked for, not a stream of chunks.
  request.stream = false;
  if (tools && !tools->empty()) request.tools = std::move(tools);
  return api_types::to_json(request);
}

}  // namespace

asio::awaitable<std::expected<api_types::ChatCompletionResponse, error::AppError>> LlmClient::complete(
    std::vector<api_types::ChatMessage> messages, std::optional<std::vector<api_types::Tool>> tools,
    std::optional<std::string> system_prompt) const {
  using namespace asio::experimental::awaitable_operators;
  using Result = std::expected<api_types::ChatCompletionResponse, error::AppError>;

  std::string body = request_body(config_, std::move(messages), std::move(tools), std::move(system_prompt));
  http::Headers headers{{"content-type", "application/json"}};

  // The head must arrive within the timeout; the client's own limit of the
  // same length also covers the body.
  auto raced = co_await (clients_.local().post(config_.endpoint, std::move(headers), std::move(body)) ||
                         sleep_for(timeout_of(config_)));
  // Both sides end at a cancellation, the timer's first as often as not.
  end_if_client_left(co_await asio::this_coro::cancellation_state);
  // The variant's index 1 is the timer, so the timeout elapsed before the answer head arrived; the
  // message shows the configured seconds, not the capped value.
  if (raced.index() == 1) {
    log::error(kTarget, "LLM request timeout after {}s", config_.timeout_secs);
    co_return Result(std::unexpect,
                     error::AppError::timeout(fmt::format("LLM request timed out after {}s", config_.timeout_secs)));
  }
  auto& posted = std::get<0>(raced);
  // A transport failure, including the client's own timeout, is converted by http_app_error.
  if (!posted) {
    log::error(kTarget, "LLM request error: {}", posted.error().display());
    co_return Result(std::unexpect, error::http_app_error(std::move(posted.error())));
  }
  http::ClientResponse& response = *posted;
  std::uint16_t status = response.status();

  // Only 2xx counts as success; any other status, redirects included, becomes an LLM error
  // carrying the body text.
  if (status < 200 || status > 299) {
    // Taken from the headers before the body is read.
    std::optional<std::string_view> content_type = response.headers().get("content-type");
    auto bytes = co_await response.bytes();
    // A failed read ends the task when the client left; otherwise the error text just has an empty
    // body, e.g. "Request failed with status 503 Service Unavailable: ".
    if (!bytes) end_if_client_left(co_await asio::this_coro::cancellation_state);
    std::string text = bytes ? decode_body_text(*bytes, content_type) : std::string();
    std::string status_line = status_text(status);
    log::error(kTarget, "LLM request failed: {} - {}", status_line, text);
    co_return Result(std::unexpect,
                     error::AppError::llm(fmt::format("Request failed with status {}: {}", status_line, text)));
  }

  auto bytes = co_await response.bytes();
  // Same check as above: a read failure caused by the client leaving ends the task rather than
  // producing an error.
  if (!bytes) end_if_client_left(co_await asio::this_coro::cancellation_state);
  if (!bytes)
    co_return Result(std::unexpect, error::AppError::llm(fmt::format(
                                        "Failed to parse LLM response: {}", decode_failure_text(bytes.error().display()))));
  // Malformed JSON and JSON that does not fit the response type both fail here with a parse error.
  auto decoded = api_types::ChatCompletionResponse::from_json(*bytes);
  if (!decoded)
    co_return Result(std::unexpect, error::AppError::llm(fmt::format(
                                        "Failed to parse LLM response: {}", decode_failure_text(decoded.error().text()))));
  co_return Result(std::move(*decoded));
}

}  // namespace tarnwick::llm
