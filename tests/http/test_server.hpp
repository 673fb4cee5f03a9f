// serve() on a loopback listener for the server's tests, and the one-shot
// flag the tests await server-side events with.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "http/body_budget.hpp"
#include "http/served_listener.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"

namespace tarnwick::http::test {

// Long enough never to be reached when the server works, even on a machine
// loaded many times over; a guard, not a measure.
inline constexpr std::chrono::seconds guard{60};

// Whether `done` holds within the guard, looked at every few milliseconds.
inline bool eventually(const std::function<bool()>& done) { return support::eventually(done, guard); }

// A one-shot flag set on a server thread and awaited on the test thread.
class Signal {
 public:
  void set() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  bool wait() { return future_.wait_for(guard) == std::future_status::ready; }
  bool is_set() { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  std::once_flag once_;
};

// A small budget of its own for request bodies, and a whole-body time limit
// for the tests of bodies held open: short, yet longer than filling the
// budget and refusing a body past it take on a loaded machine.
struct HeldBodies {
  static constexpr std::size_t budget_bytes = 256 * 1024;
  static constexpr std::chrono::milliseconds body_timeout{4000};
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(budget_bytes);
  ServerOptions options() const {
    ServerOptions options;
    options.body_budget = budget;
    options.body_timeout = body_timeout;
    return options;
  }
};

// serve() on 127.0.0.1 with an OS-picked port, on three worker threads, each
// with its own io_context, as the proxy runs it.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {}) : listener_(bind_context_) {
    using boost::asio::ip::tcp;
    listener_.open(tcp::v4());
    listener_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    auto served = ServedListener::start(runtime_, listener_, std::move(handler), std::move(options));
    if (served) served_ = std::move(*served);
  }
  ~TestServer() {
    stop_accepting();
    runtime_.stop();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const { return fmt::format("http://127.0.0.1:{}{}", port_, target); }
  boost::asio::io_context::executor_type executor() { return runtime_.worker(0).get_executor(); }
  std::size_t workers() const { return runtime_.size(); }
  // Connections open on each worker, in worker order.
  std::vector<std::size_t> open_per_worker() const { return served_->open_per_worker(); }
  // Closes the listener; true once every accept loop has returned.
  bool stop_accepting() {
    boost::system::error_code ignored;
    listener_.close(ignored);
    return served_ && served_->close(guard);
  }

 private:
  runtime::Runtime runtime_{3};
  boost::asio::io_context bind_context_;  // never run: only holds the listener
  boost::asio::ip::tcp::acceptor listener_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServedListener> served_;
};

}  // namespace tarnwick::http::test
