#include "server/app_state.hpp"

#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "runtime/workers.hpp"

namespace tarnwick::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(AppState, BadBindAddressIsAConfigValidationError) {
  for (const char* bind : {"localhost:8080", "127.0.0.1", "[::1%lo]:1"}) {
    asio::io_context context;
    config::Config config;
    config.server.bind = bind;
    auto created = AppState::create(context.get_executor(), config);
    ASSERT_FALSE(created) << bind;
    EXPECT_EQ(created.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
    EXPECT_EQ(created.error().to_string(),
              "Configuration error: Invalid configuration: Invalid bind address: invalid socket address syntax");
  }
}

TEST(AppState, ReturnsTheParsedAddressBesideTheState) {
  asio::io_context context;
  config::Config config;
  config.server.bind = "[::1]:9000";
  auto created = AppState::create(context.get_executor(), config);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->second, asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 9000));
  EXPECT_EQ(created->first.config, config);
}

TEST(AppState, OneSharedClientPerWorker) {
  asio::io_context first;
  asio::io_context second;
  auto created = AppState::create(std::vector<asio::io_context::executor_type>{first.get_executor(), second.get_executor()},
                                  config::Config{});
  ASSERT_TRUE(created) << created.error().debug();
  const AppState& state = created->first;
  // Off the worker threads the first worker's client serves.
  EXPECT_EQ(&state.http_client(), &state.http_clients.local());
  runtime::set_current_worker(1);
  const http::Client* on_second = &state.http_client();
  runtime::set_current_worker(0);
  const http::Client* on_first = &state.http_client();
  EXPECT_NE(on_first, on_second);
  runtime::set_current_worker(7);  // beyond the set: the first one
  EXPECT_EQ(&state.http_client(), on_first);
}

TEST(AppState, ProcessedCounterSaturates) {
  asio::io_context context;
  auto created = AppState::create(context.get_executor(), config::Config{});
  ASSERT_TRUE(created) << created.error().debug();
  const AppState& state = created->first;
  state.requests_processed->write([](std::uint64_t& n) { n = std::numeric_limits<std::uint64_t>::max(); });
  state.count_request();
  EXPECT_EQ(state.requests_processed->read([](std::uint64_t n) { return n; }),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(AppState, SharedClientSettings) {
  struct Case {
    std::uint64_t upstream_timeout_secs;
    milliseconds timeout;
  };
  const Case cases[] = {
      {120, seconds(120)},
      {1, seconds(1)},
      {0, seconds(0)},
      // Beyond what the client's clock can count: the longest it can.
      {std::numeric_limits<std::uint64_t>::max(), seconds(std::numeric_limits<milliseconds::rep>::max() / 1000)},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.server.upstream_timeout_secs = c.upstream_timeout_secs;
    auto settings = shared_client_settings(config);
    EXPECT_EQ(settings.connect_timeout, seconds(10));
    EXPECT_EQ(settings.pool_idle_timeout, seconds(30));
    EXPECT_EQ(settings.tcp_keepalive, seconds(15));
    EXPECT_EQ(settings.timeout, c.timeout) << c.upstream_timeout_secs;
  }
}

}  // namespace
}  // namespace tarnwick::server
