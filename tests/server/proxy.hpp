// The proxy's router served in-process on 127.0.0.1 (an OS-picked port), with
// two fake servers: one as the upstream, one as the local LLM server. The
// configuration can be changed before the state is built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/served_listener.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::server::testing {

namespace asio = boost::asio;

class Proxy {
 public:
  using Tweak = std::function<void(config::Config&, const support::FakeLlmServer& upstream,
                                   const support::FakeLlmServer& local)>;

  // `options` are the server's (bounds shrunk for a test).
  explicit Proxy(const Tweak& tweak = {}, http::ServerOptions options = {}) : acceptor_(bind_context_) {
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream.url("/v1");
    config.llm.endpoint = local.url("/v1/chat/completions");
    if (tweak) tweak(config, upstream, local);
    auto created = AppState::create(runtime_.workers(), std::move(config));
    if (!created) {
      ADD_FAILURE() << created.error().debug();
      return;
    }
    state_ = std::make_shared<AppState>(std::move(created->first));
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    auto served = http::ServedListener::start(runtime_, acceptor_, build_router(state_), std::move(options));
    if (!served) {
      ADD_FAILURE() << served.error().message();
      return;
    }
    served_ = std::move(*served);
  }

  ~Proxy() {
    // The workers stop first; the listener closes with the rest afterwards.
    runtime_.stop();
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Declared first: they outlive the proxy's pending work.
  support::FakeLlmServer upstream;
  support::FakeLlmServer local;

  std::string url(std::string_view path = "/v1/chat/completions") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  std::uint16_t port() const { return port_; }
  const AppState& state() const { return *state_; }
  StatsCounters counters() const {
    return state_->stats->read([](const Stats& s) { return s.counters(); });
  }
  std::optional<ModelStats> model_stats(std::string_view model) const {
    return state_->stats->read([&](const Stats& s) -> std::optional<ModelStats> {
      auto it = s.per_model().find(model);
      if (it == s.per_model().end()) return std::nullopt;
      return it->second;
    });
  }
  std::uint64_t processed() const {
    return state_->requests_processed->read([](std::uint64_t n) { return n; });
  }

  // Runs a coroutine on a worker of the proxy, as a connection's task runs,
  // and waits for its result.
  template <typename T>
  T run(asio::awaitable<T> routine) {
    return asio::co_spawn(runtime_.worker(0), std::move(routine), asio::use_future).get();
  }

  // A POST of `body` as JSON to the chat path, with extra headers. The limit
  // is a guard: a 64 MiB answer through a sanitizer build on a loaded machine
  // can take 20 s, and a few times that when the machine is loaded many times over.
  support::HttpResult chat(std::string body, support::HeaderList headers = {},
                           support::HttpVersion version = support::HttpVersion::Http1,
                           std::chrono::seconds guard = std::chrono::seconds(90)) const {
    headers.insert(headers.begin(), {"content-type", "application/json"});
    return support::http_request(version, "POST", url(), std::move(headers), std::move(body), guard);
  }

 private:
  runtime::Runtime runtime_{2};
  asio::io_context bind_context_;  // never run: only holds the listener
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<http::ServedListener> served_;
  std::shared_ptr<AppState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace tarnwick::server::testing
