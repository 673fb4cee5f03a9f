// Process entry: the start-up order.

#include "cli/args.hpp"
#include "config/config.hpp"
#include "config/error.hpp"
#include "http/served_listener.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/router.hpp"

#include <algorithm>
#include <csignal>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

namespace tarnwick {
namespace {

namespace asio = boost::asio;

using cli::EarlyExit;

// ---------------------------------------------------------------------------
// Runtime

// Runs a routine on the calling thread, off the workers.
template <typename T>
T block_on(asio::awaitable<T> routine) {
  asio::io_context here(1);
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(here, std::move(routine), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  here.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Start-up

// "Error: " and the debug form of a start-up failure, status 1.
template <typename E>
std::unexpected<EarlyExit> failed(const E& error) {
  return std::unexpected(EarlyExit{1, fmt::format("Error: {}\n", error.debug())});
}

// A listener on `endpoint`. SO_REUSEADDR lets a restart bind while old
// connections linger in TIME_WAIT; on Linux it does not let two listeners
// share the address, so a second instance still fails with AddrInUse.
std::expected<void, config::IoError> listen_on(asio::ip::tcp::acceptor& acceptor,
                                               const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(config::IoError::from_errno(ec.value()));
  return {};
}

asio::awaitable<std::expected<void, EarlyExit>> async_main(int argc, char** argv, runtime::Runtime& runtime) {
  auto args = cli::Args::parse(argc, argv);
  if (!args) co_return std::unexpected(std::move(args.error()));

  auto config = config::Config::load(args->config);
  if (!config) co_return failed(config.error());

  auto logging = log::setup({.directive = args->log_level.value_or(config->logging.level),
                             .file = config->logging.file});
  if (!logging) {
    co_return std::unexpected(
        EarlyExit{1, fmt::format("initializing rolling file appender failed: {}\n", logging.error())});
  }

  log::info("tarnwick", "Starting TARNWICK v{}", cli::kVersion);
  log::info("tarnwick", "Configuration loaded from: {}", args->config);

  auto created = server::AppState::create(runtime.workers(), std::move(*config));
  if (!created) co_return failed(created.error());
  const asio::ip::tcp::endpoint endpoint = created->second;
  http::Handler router = server::build_router(std::make_shared<const server::AppState>(std::move(created->first)));

  log::info("tarnwick::server", "Starting TARNWICK proxy server on {}", server::format_endpoint(endpoint));
  asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
  if (auto listening = listen_on(listener, endpoint); !listening) co_return failed(listening.error());

  auto served = http::ServedListener::start(runtime, listener, router);
  if (!served) co_return failed(config::IoError::from_errno(served.error().value()));
  // Serving goes on until a listener stops for good.
  (*served)->wait_any_ended();
  co_return failed(config::IoError{"Other", 0, "Server error: the listener stopped accepting"});
}

int run(int argc, char** argv) {
  // A closed standard output or a peer gone away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace(runtime::usable_cpus());
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }

  std::expected<void, EarlyExit> outcome;
  try {
    outcome = block_on(async_main(argc, argv, *runtime));
  } catch (const std::exception& e) {
    outcome = std::unexpected(EarlyExit{1, fmt::format("Error: {}\n", e.what())});
  }
  runtime.reset();
  log::shutdown();  // the file output writes what is still queued

  if (outcome) return 0;
  std::fputs(outcome.error().message.c_str(), stderr);
  return outcome.error().status;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
