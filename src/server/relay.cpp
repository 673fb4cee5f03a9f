#include "server/relay.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/log_target.hpp"
#include "server/records.hpp"

namespace tarnwick::server {

std::optional<UsageTokens> stream_line_usage(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string_view payload = line.substr(prefix.size());
  if (payload == "[DONE]") return std::nullopt;
  // Without these bytes no member can be named "usage" (a key may be spelled
  // with escapes), so most content chunks are never parsed.
  if (payload.find("usage") == std::string_view::npos && payload.find("\\u") == std::string_view::npos)
    return std::nullopt;
  const std::optional<UsageFields> fields = scan_usage(payload);
  if (!fields || !fields->object) return std::nullopt;
  const auto& prompt = fields->prompt;
  const auto& completion = fields->completion;
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return UsageTokens{*prompt, *completion};
}

SseRelayStream::SseRelayStream(http::ClientResponse inner, std::string model, bool local,
                               std::shared_ptr<Guarded<Stats>> stats)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      local_(local),
      stats_(std::move(stats)),
      start_(std::chrono::steady_clock::now()) {}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> SseRelayStream::next() {
  using Result = std::expected<std::optional<std::string>, std::string>;
  if (ended_) co_return std::optional<std::string>{};
  auto piece = co_await inner_.chunk();
  if (!piece) {
    ended_ = true;
    // The client went away while we waited: nobody to tell, nothing to count.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return Result(std::unexpect, "cancelled");
    const http::Error& e = piece.error();
    log::error(kTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
               model_, seconds_since(start_), bytes_, e.is_connect(), e.is_timeout(), error_chain_text(e));
    stats_->write([](Stats& s) { s.record_stream_mid_error(); });
    co_return Result(std::unexpect, e.display());
  }
  if (!*piece) {
    ended_ = true;
    log::info(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_), bytes_);
    co_return std::optional<std::string>{};
  }
  bytes_ += (*piece)->size();
  lines_.feed(**piece, [&](std::string_view line) {
    if (auto usage = stream_line_usage(line))
      stats_->write([&](Stats& s) { s.record_stream_usage(local_, model_, usage->prompt, usage->completion); });
  });
  co_return std::move(*piece);
}

}  // namespace tarnwick::server
