// The last non-streaming road of the chat handler: the pipeline runs, then
// the proxy answers by itself ("local_only") or forwards the request with
// the pipeline's messages to the upstream.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "error/app_error.hpp"
#include "pipeline/pipeline.hpp"
#include "server/app_state.hpp"
#include "server/forward.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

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
