/*
 * Forwards a request unchanged to llm.endpoint through post_and_read, which sends the request and
 * reads the reply in one call. A read-stage failure becomes a read error with no record. A send
 * failure is logged with its connect and timeout flags before the call error is returned. On
 * success, usage tokens, when present, go to record_llm before the answer returns with the local
 * status and body.
 */
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "api_types/write.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/log_target.hpp"
#include "server/paths.hpp"

namespace tarnwick::server {

asio::awaitable<PathResult> forward_local(const AppState& state, api_types::ChatCompletionRequest request) {
  std::string model = request.model;
  const auto start = std::chrono::steady_clock::now();
  // The client's authorization is for the upstream; the local server never sees it.
  auto answer = co_await post_and_read(state.http_client(), state.config.llm.endpoint, outgoing_headers(std::nullopt),
                                       api_types::to_json(request));
  if (!answer) {
    const http::Error& e = answer.error().error;
    // A failure after the head arrived is a read failure and is returned without a log record.
    if (answer.error().stage == ForwardFailure::Stage::Read)
      co_return std::unexpected(error::AppError::upstream("Failed to read local LLM response: " + e.display()));
    log::error(kTarget, "Local LLM failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
               seconds_since(start), e.is_connect(), e.is_timeout(), error_chain_text(e));
    co_return std::unexpected(error::AppError::upstream("Failed to call local LLM: " + e.display()));
  }
  // When the body carries no usage, nothing is counted, but the answer is still returned and
  // logged as complete.
  if (auto usage = read_usage(answer->body))
    state.stats->write([&](Stats& s) { s.record_llm(model, usage->prompt, usage->completion); });
  log::info(kTarget, "Local LLM complete (model={} elapsed={:.1f}s)", model, seconds_since(start));
  co_return json_answer(answer->status, std::move(answer->body));
}

}  // namespace tarnwick::server
