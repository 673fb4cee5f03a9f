// The non-streaming chat paths behind chat_completions: local forwarding and
// the pipeline path with the proxy's own answer. Each yields the client's
// answer or an AppError that the handler turns into the JSON error answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "http/server.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

using PathResult = std::expected<http::Response, error::AppError>;

// Fast routing's verdict on a conversation, when its conditions hold: the
// keyword classification and the conversation fitted into the local context.
struct FastRoute {
  intent::IntentClassification classification;
  std::vector<api_types::ChatMessage> fitted;
  // Some non-system message fits; without one the local server would get
  // the system prompt alone and the user's question would be lost.
  bool kept_conversation = false;
};

// None when the intent is not a fast-local one or its confidence is too low.
std::optional<FastRoute> fast_route(const config::Config& config, const std::vector<api_types::ChatMessage>& messages);

// A streaming request: to the local server (its model, or fast routing) or
// the upstream, answered as an event stream relayed as it comes.
asio::awaitable<PathResult> handle_stream(const AppState& state, api_types::ChatCompletionRequest request,
                                          std::optional<std::string> authorization);

// The host of `server.upstream-url` alone, for the probe: no scheme, user
// information or port, since the probe names its own port.
std::string probe_host(std::string_view upstream_url);

// The request as given to `llm.endpoint`, never with the client's
// authorization; the answer comes back as it came.
asio::awaitable<PathResult> forward_local(const AppState& state, api_types::ChatCompletionRequest request);

// Runs the pipeline, then answers locally or forwards to the upstream.
asio::awaitable<PathResult> handle_pipeline(const AppState& state, api_types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization);

// What handle_pipeline does once the pipeline has given its outcome.
asio::awaitable<PathResult> answer_pipeline_outcome(
    const AppState& state, api_types::ChatCompletionRequest request, std::optional<std::string> authorization,
    std::expected<pipeline::PipelineResult, error::AppError> outcome);

// The reply text of every local answer.
inline constexpr std::string_view LOCAL_ANSWER_TEXT = "Task handled locally by TARNWICK.";

// Sum over the messages of their text bytes / 4, each message on its own.
std::uint64_t estimate_prompt_tokens(const std::vector<api_types::ChatMessage>& messages);

// The proxy's own chat completion, keys in byte order.
std::string local_answer_body(std::string_view model, std::int64_t created, std::uint64_t estimate);

}  // namespace tarnwick::server
