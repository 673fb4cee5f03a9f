/*
 * Builds the state shared by request handlers and stops at the first failure: bind address, then
 * pipeline, then per-worker HTTP clients. The client timeout comes from the configuration, clamped
 * to what milliseconds can hold.
 */
#include "server/app_state.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "server/bind_address.hpp"

namespace tarnwick::server {

http::ClientSettings shared_client_settings(const config::Config& config) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Seconds beyond what milliseconds can hold mean no practical limit.
  constexpr std::uint64_t max_secs =
      static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max() / 1000);
  // With the usual 64-bit millisecond count max_secs is about 9.2e15, so only absurd settings are
  // cut; 300 passes unchanged.
  const std::uint64_t timeout_secs = std::min(config.server.upstream_timeout_secs, max_secs);
  return http::ClientSettings{
      .connect_timeout = seconds(10),
      .pool_idle_timeout = seconds(30),
      .tcp_keepalive = seconds(15),
      .timeout = seconds(static_cast<seconds::rep>(timeout_secs)),
  };
}

std::expected<std::pair<AppState, asio::ip::tcp::endpoint>, error::AppError> AppState::create(
    runtime::Workers workers, config::Config config) {
  auto endpoint = parse_bind_address(config.server.bind);
  if (!endpoint)
    return std::unexpected(config::ConfigError::validation("Invalid bind address: " + endpoint.error()));

  // The pipeline gets a clone because config is moved into the state below.
  auto pipeline = pipeline::Pipeline::create(workers, config.clone());
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));

  auto client = http::ClientSet::build(workers, shared_client_settings(config));
  // Client build failures become configuration validation errors carrying the client error's
  // display text.
  if (!client) return std::unexpected(config::ConfigError::validation(client.error().display()));

  AppState state{
      .config = std::move(config),
      .bind = *endpoint,
      .pipeline = std::move(*pipeline),
      .http_clients = std::move(*client),
      .requests_processed = std::make_shared<Guarded<std::uint64_t>>(),
      .stats = std::make_shared<Guarded<Stats>>(),
  };
  return std::pair{std::move(state), *endpoint};
}

void AppState::count_request() const {
  requests_processed->write([](std::uint64_t& n) { n = saturating_add(n, 1); });
}

}  // namespace tarnwick::server
