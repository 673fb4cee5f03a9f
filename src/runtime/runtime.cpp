#include "runtime/runtime.hpp"

#include <malloc.h>
#include <time.h>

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

#include "runtime/workers.hpp"

namespace tarnwick::runtime {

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
// the next: 100 KB chat bodies cost twice the CPU for it. With a worker per
// CPU, 16 such requests at once on one worker swing its heap by more than
// 4 MiB, and nearly every request faulted its pages in again.
constexpr int kFreeTopUnderLoad = 16 * 1024 * 1024;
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
void trim_all(const std::vector<asio::io_context::executor_type>& workers) {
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

asio::awaitable<void> trim_when_idle(std::vector<asio::io_context::executor_type> workers) {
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
  std::vector<asio::io_context::executor_type> out;
  out.reserve(contexts_.size());
  for (const auto& c : contexts_) out.push_back(c->get_executor());
  return Workers(std::move(out));
}

void Runtime::stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

}  // namespace tarnwick::runtime
