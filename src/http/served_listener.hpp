// One listening socket served with HTTP by every worker of a runtime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace tarnwick::http {

// One listening socket served by every worker: each accepts on a duplicate
// of it and hands the connection to the worker with the fewest open, which
// serves it to the end; the one bind keeps a second instance on the address
// failing.
class ServedListener {
 public:
  static std::expected<std::unique_ptr<ServedListener>, boost::system::error_code> start(
      runtime::Runtime& runtime, const asio::ip::tcp::acceptor& listener, Handler handler, ServerOptions options = {});
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;
  ~ServedListener();

  // Until one worker's accept loop has stopped for good.
  void wait_any_ended();
  // Closes every duplicate on its own worker; true once all loops returned.
  bool close(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Connections open on each worker, in worker order.
  std::vector<std::size_t> open_per_worker() const;

 private:
  ServedListener() = default;
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    bool any_ended = false;
  };
  runtime::Runtime* runtime_ = nullptr;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::shared_ptr<ConnectionSpread> spread_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnwick::http
