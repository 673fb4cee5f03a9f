/*
 * Runs the chat pipeline on a request and turns its outcome into the reply. handle_pipeline gives
 * the pipeline clones of the request's messages, keeping the originals, then passes the outcome to
 * answer_pipeline_outcome. A pipeline error forwards the request unchanged. A LOCAL_ONLY route
 * builds the proxy's own chat completion and records it in the stats. Any other route swaps in the
 * pipeline's messages before forwarding to the pipeline destination.
 */
#include "server/pipeline_path.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "api_types/helpers.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/answers.hpp"
#include "server/destination.hpp"
#include "server/log_target.hpp"

namespace tarnwick::server {

namespace {

std::int64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : secs;  // a clock set before 1970 reads as the epoch
}

}  // namespace

std::uint64_t estimate_prompt_tokens(const std::vector<api_types::ChatMessage>& messages) {
  std::uint64_t estimate = 0;
  // Each message's text is divided by 4 on its own, so remainders are lost per message: texts of
  // 10 and 7 bytes give 2 + 1 = 3, not 17 / 4 = 4.
  for (const auto& m : messages) estimate += api_types::text(m.content).size() / 4;
  return estimate;
}

std::string local_answer_body(std::string_view model, std::int64_t created, std::uint64_t estimate) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("choices").begin_array().begin_object();
  w.key("finish_reason").string("stop");
  w.key("index").u64(0);
  w.key("message").begin_object().key("content").string(LOCAL_ANSWER_TEXT).key("role").string("assistant").end_object();
  w.end_object().end_array();
  w.key("created").i64(created);
  w.key("id").string("tarnwick-local");
  w.key("model").string(model);
  w.key("object").string("chat.completion");
  w.key("usage").begin_object();
  w.key("completion_tokens").u64(8);
  w.key("prompt_tokens").u64(estimate);
  // The total saturates rather than wrapping, so an estimate near the uint64 maximum stays at that
  // maximum.
  w.key("total_tokens").u64(saturating_add(estimate, 8));
  w.end_object();
  w.end_object();
  return body;
}

asio::awaitable<PathResult> handle_pipeline(const AppState& state, api_types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization) {
  std::vector<api_types::ChatMessage> messages;
  messages.reserve(request.messages.size());
  // These are clones, not moves: the request keeps its original messages for the error fallback
  // and for the local token estimate.
  for (const auto& m : request.messages) messages.push_back(api_types::clone(m));
  auto outcome = co_await state.pipeline.process(std::move(messages), {});
  co_return co_await answer_pipeline_outcome(state, std::move(request), std::move(authorization), std::move(outcome));
}

asio::awaitable<PathResult> answer_pipeline_outcome(const AppState& state, api_types::ChatCompletionRequest request,
                                                    std::optional<std::string> authorization,
                                                    std::expected<pipeline::PipelineResult, error::AppError> outcome) {
  if (!outcome) {
    log::error(kTarget, "Pipeline error: {}", outcome.error().to_string());
    // On failure nothing of the pipeline is used: the original request goes on unchanged.
    co_return co_await forward_whole(state, Destination::of(state.config, Destination::Road::Pipeline), request,
                                     authorization);
  }
  pipeline::PipelineResult& result = *outcome;
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route, result.local);

  if (result.route == intent::RoutingDecision::LOCAL_ONLY) {
    if (!result.commands.empty()) log::info(kTarget, "Pre-executing {} local commands", result.commands.size());
    const std::uint64_t estimate = estimate_prompt_tokens(request.messages);
    state.stats->write([&](Stats& s) { s.record_local(estimate); });
    co_return json_answer(200, local_answer_body(state.config.llm.model, unix_seconds_now(), estimate));
  }
  // From here the forwarded request carries the pipeline's messages, and result.messages is left
  // moved-from.
  request.messages = std::move(result.messages);
  co_return co_await forward_whole(state, Destination::of(state.config, Destination::Road::Pipeline), request,
                                   authorization, RequestId::Copy);
}

}  // namespace tarnwick::server
