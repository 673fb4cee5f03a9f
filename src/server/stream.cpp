/*
 * Serves a streamed chat request: it may redirect a request for another model to the local LLM,
 * counts the request, posts it and relays the answer as server-sent events. handle_stream decides
 * local or remote once, from the possibly rewritten model. That choice picks the counter, the
 * endpoint, whether the client's authorization is sent and what is logged on failure. A failed
 * post becomes an upstream AppError; any answer that arrives, whatever its status, goes to an
 * SseRelayStream, which also gets the shared stats.
 */
#include <chrono>
#include <memory>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "api_types/write.hpp"
#include "http/url.hpp"
#include "llm/status.hpp"
#include "log/log.hpp"
#include "server/forward.hpp"
#include "server/log_target.hpp"
#include "server/paths.hpp"
#include "server/probe.hpp"
#include "server/relay.hpp"

namespace tarnwick::server {

// The host part of the upstream URL, for the TCP probe.
std::string probe_host(std::string_view upstream_url) { return std::string(http::url_host(upstream_url)); }

asio::awaitable<PathResult> handle_stream(const AppState& state, api_types::ChatCompletionRequest request,
                                          std::optional<std::string> authorization) {
  const config::Config& config = state.config;
  // Copied before fast routing may rewrite request.model, so remote counts, the logs and the relay
  // keep the name the client asked for.
  const std::string client_model = request.model;
  // A request that already names the local model skips the fast router.
  if (request.model != config.llm.model) {
    if (auto route = fast_route(config, request.messages)) {
      const auto& c = route->classification;
      if (route->kept_conversation) {
        log::info(kTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", c.intent,
                  c.confidence, route->fitted.size(), request.messages.size());
        request.messages = std::move(route->fitted);
        request.model = config.llm.model;
      } else {
        log::info(kTarget,
                  "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
                  c.intent, c.confidence, request.messages.size());
      }
    }
  }
  const bool local = request.model == config.llm.model;
  // Counted before sending: a stream request stands whatever follows.
  state.stats->write([&](Stats& s) {
    // Local streams are counted under the configured model name, remote ones under the client's.
    if (local) s.record_llm_stream(config.llm.model);
    else s.record_remote_stream(client_model);
  });

  const auto start = std::chrono::steady_clock::now();
  std::string url = local ? config.llm.endpoint : upstream_chat_url(config);
  // A client's own stream_options is left as it is.
  if (!request.stream_options) request.stream_options = api_types::StreamOptions{.include_usage = true};
  // Used only in the remote failure log.
  const std::uint64_t body_bytes = message_text_bytes(request.messages);
  // The client's authorization is for the upstream only.
  http::Headers headers = outgoing_headers(local ? std::nullopt : authorization);

  auto posted = co_await state.http_client().post(std::move(url), std::move(headers), api_types::to_json(request),
                                                http::TimeLimit::Gaps);
  if (!posted) {
    const http::Error& e = posted.error();
    if (local) {
      log::error(kTarget, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", client_model,
                 seconds_since(start), e.is_connect(), e.is_timeout(), error_chain_text(e));
    } else {
      log::error(kTarget,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 client_model, seconds_since(start), body_bytes, e.is_connect(), e.is_timeout(), e.is_body(),
                 e.is_decode(), error_chain_text(e), e.debug());
      // On this thread, like the request itself.
      asio::any_io_executor here = co_await asio::this_coro::executor;
      // Port 443 is appended whatever port the upstream URL names.
      spawn_tcp_probe(std::move(here), probe_host(config.server.upstream_url) + ":443");
    }
    co_return std::unexpected(error::AppError::upstream("Failed to call upstream: " + e.display()));
  }

  const std::uint16_t status = posted->status();
  // A non-2xx status is only logged; it is still passed on to the client with the body.
  if (status < 200 || status > 299)
    log::error(kTarget, "Stream upstream returned non-2xx: {} (model={} local={})", llm::status_text(status),
               client_model, local);

  http::Response response;
  response.status = status;
  response.headers.append("content-type", "text/event-stream");
  response.headers.append("cache-control", "no-cache");
  response.headers.append("x-accel-buffering", "no");
  // The relay takes over the posted response.
  response.body = std::make_unique<SseRelayStream>(std::move(*posted), client_model, local, state.stats);
  co_return response;
}

}  // namespace tarnwick::server
