#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "api_types/helpers.hpp"
#include "api_types/write.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/log_target.hpp"
#include "server/paths.hpp"

namespace tarnwick::server {

namespace {

// One attempt at the upstream; with `pass_request_id` the answer carries the
// upstream's "x-request-id" as "x-tarnwick-request-id".
asio::awaitable<PathResult> forward_upstream(const AppState& state, const api_types::ChatCompletionRequest& request,
                                             const std::optional<std::string>& authorization, bool pass_request_id) {
  const std::string& model = request.model;
  const std::uint64_t body_bytes = message_text_bytes(request.messages);
  const auto start = std::chrono::steady_clock::now();
  auto answer = co_await post_and_read(state.http_client(), upstream_chat_url(state.config),
                                       outgoing_headers(authorization), api_types::to_json(request));
  if (!answer) {
    const http::Error& e = answer.error().error;
    if (answer.error().stage == ForwardFailure::Stage::Read)
      co_return std::unexpected(error::AppError::upstream("Failed to read upstream response: " + e.display()));
    log::error(kTarget, "Non-stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}",
               model, seconds_since(start), body_bytes, e.is_connect(), e.is_timeout(), error_chain_text(e));
    co_return std::unexpected(error::AppError::upstream("Failed to call upstream: " + e.display()));
  }
  if (auto usage = read_usage(answer->body))
    state.stats->write([&](Stats& s) { s.record_remote(model, usage->prompt, usage->completion); });
  http::Response response = json_answer(answer->status, std::move(answer->body));
  if (pass_request_id) {
    if (auto id = answer->headers.get("x-request-id")) response.headers.append("x-tarnwick-request-id", std::string(*id));
  }
  co_return response;
}

std::int64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs < 0 ? 0 : secs;  // a clock set before 1970 reads as the epoch
}

}  // namespace

std::uint64_t estimate_prompt_tokens(const std::vector<api_types::ChatMessage>& messages) {
  std::uint64_t estimate = 0;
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
  w.key("total_tokens").u64(saturating_add(estimate, 8));
  w.end_object();
  w.end_object();
  return body;
}

asio::awaitable<PathResult> handle_pipeline(const AppState& state, api_types::ChatCompletionRequest request,
                                            std::optional<std::string> authorization) {
  std::vector<api_types::ChatMessage> messages;
  messages.reserve(request.messages.size());
  for (const auto& m : request.messages) messages.push_back(api_types::clone(m));
  auto outcome = co_await state.pipeline.process(std::move(messages), {});
  co_return co_await answer_pipeline_outcome(state, std::move(request), std::move(authorization), std::move(outcome));
}

asio::awaitable<PathResult> answer_pipeline_outcome(const AppState& state, api_types::ChatCompletionRequest request,
                                                    std::optional<std::string> authorization,
                                                    std::expected<pipeline::PipelineResult, error::AppError> outcome) {
  if (!outcome) {
    log::error(kTarget, "Pipeline error: {}", outcome.error().to_string());
    co_return co_await forward_upstream(state, request, authorization, false);
  }
  pipeline::PipelineResult& result = *outcome;
  log::info(kTarget, "Intent: {}, Route: {}, Local: {}", result.classification.intent, result.route, result.local);

  if (result.route == intent::RoutingDecision::LOCAL_ONLY) {
    if (!result.commands.empty()) log::info(kTarget, "Pre-executing {} local commands", result.commands.size());
    const std::uint64_t estimate = estimate_prompt_tokens(request.messages);
    state.stats->write([&](Stats& s) { s.record_local(estimate); });
    co_return json_answer(200, local_answer_body(state.config.llm.model, unix_seconds_now(), estimate));
  }
  request.messages = std::move(result.messages);
  co_return co_await forward_upstream(state, request, authorization, true);
}

}  // namespace tarnwick::server
