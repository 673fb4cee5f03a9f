#include "http/runtime.hpp"

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/worker.hpp"

namespace tarnwick::http {

namespace {

// A load's memory goes back 10 to 15 s after it ended; a trickle of requests
// under 1% of one core neither holds the trim back nor starts another.
constexpr std::chrono::seconds kTrimCheckEvery{5};
constexpr std::chrono::milliseconds kTrimBusyCpu{50};
constexpr unsigned kTrimQuietChecks = 2;

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

#ifdef __GLIBC__
// Under load each worker's arena keeps up to this much free memory at its
// top. glibc's own threshold (128-512 KiB once it adapts) gives a worker's
// memory back after nearly every large request and faults it in again with
// the next: 100 KB chat bodies cost twice the CPU for it.
constexpr int kFreeTopUnderLoad = 4 * 1024 * 1024;
// When the process is quiet, the tops go back down to this.
constexpr int kFreeTopWhenQuiet = 128 * 1024;
// A block freed into an arena makes glibc trim that arena's top only when it
// is this large (its consolidation threshold), and it stays under the size
// glibc serves with mmap instead.
constexpr std::size_t kArenaNudge = 96 * 1024;

// malloc_trim() releases the free pages inside every arena, but the free
// top of a worker thread's arena only shrinks when that thread frees a large
// block: each worker frees one with the threshold lowered, and the last of
// them sets it back.
void trim_all(const std::vector<asio::any_io_executor>& workers) {
  ::mallopt(M_TRIM_THRESHOLD, kFreeTopWhenQuiet);
  auto left = std::make_shared<std::atomic<std::size_t>>(workers.size());
  for (const auto& worker : workers) {
    asio::post(worker, [left] {
      // volatile: a malloc and free of nothing else may be compiled away.
      void* volatile block = std::malloc(kArenaNudge);
      std::free(block);
      if (left->fetch_sub(1) == 1) {
        ::malloc_trim(0);
        ::mallopt(M_TRIM_THRESHOLD, kFreeTopUnderLoad);
      }
    });
  }
}
#endif

asio::awaitable<void> trim_when_idle(std::vector<asio::any_io_executor> workers) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TrimSchedule schedule(kTrimBusyCpu, kTrimQuietChecks);
  for (;;) {
    timer.expires_after(kTrimCheckEvery);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (!schedule.check(process_cpu_time())) continue;
#ifdef __GLIBC__
    trim_all(workers);
#endif
    schedule.trimmed(process_cpu_time());
  }
}

// The loop keeps its acceptor alive, whoever lets go of it first.
asio::awaitable<void> serve_owned(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler,
                                  ServerOptions options) {
  co_await serve(*acceptor, std::move(handler), std::move(options));
}

}  // namespace

bool TrimSchedule::check(std::chrono::nanoseconds cpu_time) {
  const auto used = cpu_time - last_;
  last_ = cpu_time;
  if (used >= busy_cpu_) {
    busy_since_trim_ = true;
    quiet_ = 0;
    return false;
  }
  if (!busy_since_trim_ || ++quiet_ < quiet_checks_) return false;
  busy_since_trim_ = false;
  quiet_ = 0;
  return true;
}

Runtime::Runtime(std::size_t threads) {
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<Context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, i] {
        set_current_worker(i);
        contexts_[i]->run();
      });
    }
#ifdef __GLIBC__
    ::mallopt(M_TRIM_THRESHOLD, kFreeTopUnderLoad);
#endif
    if (!contexts_.empty()) asio::co_spawn(*contexts_.front(), trim_when_idle(workers().executors), asio::detached);
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  for (auto& c : contexts_) c->shut_down();
}

Workers Runtime::workers() const {
  std::vector<asio::any_io_executor> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.emplace_back(c->get_executor());
  return Workers(std::move(out));
}

void Runtime::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::expected<std::unique_ptr<ServedListener>, boost::system::error_code> ServedListener::start(
    Runtime& runtime, const asio::ip::tcp::acceptor& listener, Handler handler, ServerOptions options) {
  std::unique_ptr<ServedListener> served(new ServedListener());
  served->runtime_ = &runtime;
  boost::system::error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  if (ec) return std::unexpected(ec);
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    const int fd = ::dup(const_cast<asio::ip::tcp::acceptor&>(listener).native_handle());
    if (fd < 0) return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(runtime.worker(i));
    acceptor->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(ec);
    }
    served->acceptors_.push_back(std::move(acceptor));
  }
  // The cap on connections holds for the listener, not per worker.
  if (!options.open_connections) options.open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  served->state_->running = served->acceptors_.size();
  for (std::size_t i = 0; i < served->acceptors_.size(); ++i) {
    ServerOptions mine = options;
    mine.connection_executor = runtime.worker(i).get_executor();
    asio::co_spawn(runtime.worker(i), serve_owned(served->acceptors_[i], handler, std::move(mine)),
                   [state = served->state_](std::exception_ptr) {
                     std::lock_guard lock(state->mutex);
                     --state->running;
                     state->any_ended = true;
                     state->changed.notify_all();
                   });
  }
  return served;
}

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
  return state_->changed.wait_for(lock, wait, [&] { return state_->running == 0; });
}

}  // namespace tarnwick::http
