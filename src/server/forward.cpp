/*
 * Sends a chat request to a Destination and turns the reply into the client's answer.
 * forward_whole posts the JSON and reads the body whole. It counts tokens as the destination's
 * Counter says, can copy the upstream's request id, and returns the body with the destination's
 * status. forward_stream counts the request first and asks for usage when the client set no stream
 * options. It posts, then hands the response to an SseRelayStream. On a failed send, both
 * functions check whether the client left before writing any record, and both map errors to
 * upstream AppErrors whose text depends on `local`.
 */
#include "server/forward.hpp"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api_types/helpers.hpp"
#include "api_types/write.hpp"
#include "http/cancelled.hpp"
#include "llm/status.hpp"
#include "log/log.hpp"
#include "server/answers.hpp"
#include "server/log_target.hpp"
#include "server/probe.hpp"
#include "server/records.hpp"
#include "server/relay.hpp"
#include "server/usage.hpp"

namespace tarnwick::server {

namespace {

using Counter = Destination::Counter;

// "content-type" "application/json", then the client's "authorization" where
// the destination takes it.
http::Headers outgoing_headers(const Destination& to, const std::optional<std::string>& authorization) {
  http::Headers headers{{"content-type", "application/json"}};
  if (to.with_authorization && authorization) headers.append("authorization", *authorization);
  return headers;
}

std::uint64_t message_text_bytes(const std::vector<api_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  // Sums message text only; it serves as the approximate body_bytes in failure records, not the
  // size of the sent JSON.
  for (const auto& m : messages) total += api_types::text(m.content).size();
  return total;
}

// The record of a send that failed; the upstream's name the bytes sent, and
// its streams the body classes and the error's debug form as well.
void log_send_failure(const Destination& to, bool streamed, std::string_view model,
                      std::chrono::steady_clock::time_point start, const api_types::ChatCompletionRequest& request,
                      const http::Error& e) {
  // The bypass road has an empty failure_label, so a failed bypass send writes no record but still
  // returns its error.
  if (to.failure_label.empty()) return;
  // The local record omits body size whether or not the request was streamed.
  if (to.local) {
    log::error(kTarget, "{} (model={} elapsed={:.1f}s connect={} timeout={}): {}", to.failure_label, model,
               seconds_since(start), e.is_connect(), e.is_timeout(), error_chain_text(e));
  } else if (!streamed) {
    log::error(kTarget, "{} (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={}): {}", to.failure_label,
               model, seconds_since(start), message_text_bytes(request.messages), e.is_connect(), e.is_timeout(),
               error_chain_text(e));
  } else {
    log::error(kTarget,
               "{} (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} decode={}): {} | debug: {}",
               to.failure_label, model, seconds_since(start), message_text_bytes(request.messages), e.is_connect(),
               e.is_timeout(), e.is_body(), e.is_decode(), error_chain_text(e), e.debug());
  }
}

// A whole answer's tokens, under one hold of the lock.
void count_answer(const AppState& state, Counter counter, const std::string& model, std::string_view body) {
  const std::optional<UsageTokens> usage = read_usage(body);
  // record_bypass runs whether or not usage was read, so every bypass answer read whole counts as
  // a request.
  if (counter == Counter::Bypass) {
    const UsageTokens tokens = usage.value_or(UsageTokens{});
    state.stats->write([&](Stats& s) {
      s.record_bypass(model);
      s.record_bypass_usage(model, tokens.prompt, tokens.completion);
    });
  } else if (usage) {
    // For the other counters nothing is recorded when usage is absent; any counter other than Llm
    // is counted as remote here.
    state.stats->write([&](Stats& s) {
      if (counter == Counter::Llm) s.record_llm(model, usage->prompt, usage->completion);
      else s.record_remote(model, usage->prompt, usage->completion);
    });
  }
}

// A send that failed because the client went away ends the request unrecorded:
// the destination did nothing wrong.
void end_if_client_left(const asio::cancellation_state& state, const Destination& to) {
  http::end_if_cancelled(state, to.local ? "client left before the local LLM's answer"
                                         : "client left before the upstream's answer");
}

error::AppError read_failure(const Destination& to, const http::Error& e) {
  // Only the prefix depends on the destination; the HTTP error's display text follows it.
  return error::AppError::upstream(
      (to.local ? "Failed to read local LLM response: " : "Failed to read upstream response: ") + e.display());
}

}  // namespace

asio::awaitable<PathResult> forward_whole(const AppState& state, Destination to,
                                          const api_types::ChatCompletionRequest& request,
                                          const std::optional<std::string>& authorization, RequestId request_id) {
  const std::string& model = request.model;
  const auto start = std::chrono::steady_clock::now();
  http::Headers headers = outgoing_headers(to, authorization);
  // `to` is taken by value so its URL can be moved into the post.
  auto posted = co_await state.http_client().post(std::move(to.url), std::move(headers), api_types::to_json(request));
  // Checked before either failure branch, so a client that left is never recorded as a failure of
  // the destination.
  if (!posted) end_if_client_left(co_await asio::this_coro::cancellation_state, to);
  // A head came that no answer can be read after: a failed read, not a failed send.
  if (!posted && posted.error().is_body()) {
    co_return std::unexpected(read_failure(to, posted.error()));
  }
  if (!posted) {
    const http::Error& e = posted.error();
    // false selects the non-stream form of the record.
    log_send_failure(to, false, model, start, request, e);
    co_return std::unexpected(
        error::AppError::upstream((to.local ? "Failed to call local LLM: " : "Failed to call upstream: ") + e.display()));
  }
  std::optional<std::string> upstream_id;
  if (request_id == RequestId::Copy) {
    // Taken from the head, and only when Copy was asked for; otherwise the upstream id is dropped.
    if (auto id = posted->headers().get("x-request-id")) upstream_id = std::string(*id);
  }
  auto body = co_await posted->bytes();
  if (!body) {
    co_return std::unexpected(read_failure(to, body.error()));
  }
  // Runs for any status. A non-2xx body is counted only if it carries usage, except on the bypass
  // road, which always records the request.
  count_answer(state, to.counter, model, *body);
  if (!to.completion_label.empty())
    log::info(kTarget, "{} (model={} elapsed={:.1f}s)", to.completion_label, model, seconds_since(start));
  // The destination's status is passed through unchanged.
  http::Response response = json_answer(posted->status(), std::move(*body));
  if (upstream_id) response.headers.append("x-tarnwick-request-id", std::move(*upstream_id));
  co_return response;
}

asio::awaitable<PathResult> forward_stream(const AppState& state, Destination to,
                                           api_types::ChatCompletionRequest request,
                                           const std::optional<std::string>& authorization,
                                           std::string client_model) {
  // Counted before sending: a stream request stands whatever follows.
  state.stats->write([&](Stats& s) {
    // Any counter other than LlmStream is counted as a remote stream.
    if (to.counter == Counter::LlmStream) s.record_llm_stream(request.model);
    else s.record_remote_stream(request.model);
  });

  const auto start = std::chrono::steady_clock::now();
  // Usage the proxy asks for itself is for its counters, not the client's.
  const UsageEvent usage_event = request.stream_options ? UsageEvent::Relayed : UsageEvent::Withheld;
  if (!request.stream_options) request.stream_options = api_types::StreamOptions{.include_usage = true};
  http::Headers headers = outgoing_headers(to, authorization);
  auto posted = co_await state.http_client().post(std::move(to.url), std::move(headers), api_types::to_json(request),
                                                http::TimeLimit::Gaps);
  if (!posted) end_if_client_left(co_await asio::this_coro::cancellation_state, to);
  if (!posted) {
    const http::Error& e = posted.error();
    // Records name client_model rather than request.model.
    log_send_failure(to, true, client_model, start, request, e);
    if (!to.local) {
      // On this thread, like the request itself.
      asio::any_io_executor here = co_await asio::this_coro::executor;
      // Only for upstream failures. The probe gets the request's executor and the bare host with
      // ":443" appended.
      spawn_tcp_probe(std::move(here), probe_host(state.config.server.upstream_url) + ":443");
    }
    // Both destinations fail with the upstream's text.
    co_return std::unexpected(error::AppError::upstream("Failed to call upstream: " + e.display()));
  }

  const std::uint16_t status = posted->status();
  // A non-2xx status is only logged; the stream is still relayed with that status.
  if (status < 200 || status > 299)
    log::error(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})", llm::status_text(status),
               client_model, to.local);

  http::Response response;
  response.status = status;
  // Event-stream headers; "x-accel-buffering: no" asks reverse proxies such as nginx not to buffer
  // the events.
  response.headers.append("content-type", "text/event-stream");
  response.headers.append("cache-control", "no-cache");
  response.headers.append("x-accel-buffering", "no");
  // The relay takes the upstream response, client_model, the stats and usage_event. The head is
  // answered now and the body as the relay yields it.
  response.body =
      std::make_unique<SseRelayStream>(std::move(*posted), std::move(client_model), to.local, state.stats, usage_event);
  co_return response;
}

}  // namespace tarnwick::server
