// AppState: what every request handler shares: the configuration, the
// pipeline, the shared HTTP client and the two counters. Built once at
// start-up and shared read-only; only the counters change, under their locks.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "error/app_error.hpp"
#include "http/client.hpp"
#include "pipeline/pipeline.hpp"
#include "runtime/workers.hpp"
#include "server/guarded.hpp"
#include "server/stats.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

struct AppState {
  config::Config config;
  // `server.bind`, parsed.
  asio::ip::tcp::endpoint bind;
  pipeline::Pipeline pipeline;
  // The shared client, one per worker thread.
  http::ClientSet http_clients;
  std::shared_ptr<Guarded<std::uint64_t>> requests_processed;
  std::shared_ptr<Guarded<Stats>> stats;

  // Parses `server.bind`, builds the pipeline and the shared client; the
  // parsed address comes back beside the state.
  // The clients get one connection pool per worker.
  static std::expected<std::pair<AppState, asio::ip::tcp::endpoint>, error::AppError> create(
      runtime::Workers workers, config::Config config);

  // The calling worker's shared client.
  const http::Client& http_client() const { return http_clients.local(); }


  // One more processed request (stuck at the largest value).
  void count_request() const;
};

// The settings of the shared client for this configuration.
http::ClientSettings shared_client_settings(const config::Config& config);

}  // namespace tarnwick::server
