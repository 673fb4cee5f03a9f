/*
 * Starts one accept loop per runtime worker, each on its own duplicate of a listening socket, and
 * tracks when those loops end. The loops share one connection count and one ConnectionSpread, so
 * the connection cap and the choice of serving worker hold across the whole listener. A shared
 * State is counted down by each loop's completion handler under its mutex, and wait_any_ended and
 * close block on its condition variable. close posts each acceptor's close to that acceptor's own
 * worker before waiting.
 */
#include "http/served_listener.hpp"

#include <unistd.h>

#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "http/connection_spread.hpp"

namespace tarnwick::http {

namespace {

// The loop keeps its acceptor alive, whoever lets go of it first.
asio::awaitable<void> serve_owned(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler,
                                  ServerOptions options) {
  co_await serve(*acceptor, std::move(handler), std::move(options));
}

}  // namespace

std::expected<std::unique_ptr<ServedListener>, boost::system::error_code> ServedListener::start(
    runtime::Runtime& runtime, const asio::ip::tcp::acceptor& listener, Handler handler, ServerOptions options) {
  std::unique_ptr<ServedListener> served(new ServedListener());
  served->runtime_ = &runtime;
  boost::system::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec);
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    // Each worker gets its own descriptor for the same socket, so closing one acceptor leaves the
    // other acceptors and the caller's listener open.
    const int fd = ::dup(const_cast<asio::ip::tcp::acceptor&>(listener).native_handle());
    if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(runtime.worker(i));
    acceptor->assign(protocol, fd, ec);
    // The acceptor does not own fd when assign fails, so it is closed here; acceptors already made
    // are released with `served`.
    if (ec) {
      ::close(fd);
      return std::unexpected(ec);
    }
    served->acceptors_.push_back(std::move(acceptor));
  }
  // The cap on connections holds for the listener, not per worker.
  if (!options.open_connections) options.open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  // Whichever worker accepts, the least busy one serves.
  if (!options.spread) options.spread = std::make_shared<ConnectionSpread>(runtime.workers().executors);
  served->spread_ = options.spread;
  // Set before any loop is spawned, so a loop that ends at once cannot decrement this unsigned
  // count below zero.
  served->state_->running = served->acceptors_.size();
  for (std::size_t i = 0; i < served->acceptors_.size(); ++i) {
    asio::co_spawn(runtime.worker(i), serve_owned(served->acceptors_[i], handler, options),
                   [state = served->state_](std::exception_ptr) {
                     std::lock_guard lock(state->mutex);
                     --state->running;
                     state->any_ended = true;
                     state->changed.notify_all();
                   });
  }
  return served;
}

std::vector<std::size_t> ServedListener::open_per_worker() const { return spread_->open(); }

ServedListener::~ServedListener() { close(std::chrono::milliseconds(0)); }

void ServedListener::wait_any_ended() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->any_ended; });
}

bool ServedListener::close(std::chrono::milliseconds wait) {
  for (std::size_t i = 0; i < acceptors_.size(); ++i) {
    asio::post(runtime_->worker(i), [acceptor = acceptors_[i]] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  }
  std::unique_lock lock(state_->mutex);
  // With a zero wait, as the destructor passes, this checks once and returns without blocking.
  return state_->changed.wait_for(lock, wait, [&] { return state_->running == 0; });
}

}  // namespace tarnwick::http
