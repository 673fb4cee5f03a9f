// The worker threads: one io_context each, run by that thread alone, so
// whatever is started on a worker stays on its thread; and giving the
// allocator's free memory back once the process goes quiet.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/workers.hpp"

namespace tarnwick::runtime {

// When to hand the allocator's free memory back to the system: after a busy
// spell, once the process has used next to no CPU for `quiet_checks` checks
// in a row. glibc keeps what was freed in its arenas, so the memory of a load
// stays resident without it. A trim covers every thread's arena, so one
// schedule serves all the workers, and CPU time needs no count on the
// request path.
class TrimSchedule {
 public:
  TrimSchedule(std::chrono::nanoseconds busy_cpu, unsigned quiet_checks)
      : busy_cpu_(busy_cpu), quiet_checks_(quiet_checks) {}

  // The process's CPU time so far; true when a trim is due now.
  bool check(std::chrono::nanoseconds cpu_time);
  // The CPU time once the trim is done: its own work is no load.
  void trimmed(std::chrono::nanoseconds cpu_time) { last_ = cpu_time; }

 private:
  std::chrono::nanoseconds busy_cpu_;
  unsigned quiet_checks_;
  std::chrono::nanoseconds last_{0};
  unsigned quiet_ = 0;
  bool busy_since_trim_ = false;
};

// The workers and, on the first, the checks of a TrimSchedule.
class Runtime {
 public:
  // Throws std::system_error when a thread cannot start.
  explicit Runtime(std::size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  std::size_t size() const { return contexts_.size(); }
  asio::io_context& worker(std::size_t i) { return *contexts_[i]; }
  Workers workers() const;
  // Stops every worker and joins its thread.
  void stop();

 private:
  // Shut down all together before any is destroyed: a task left on one
  // worker may hold objects of another's (a client's pool).
  struct Context : asio::io_context {
    using asio::io_context::io_context;
    void shut_down() { shutdown(); }
  };
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::runtime
