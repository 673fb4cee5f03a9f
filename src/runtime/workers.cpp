#include "runtime/workers.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tarnwick::runtime {

namespace {
thread_local std::optional<std::size_t> worker_index;
}  // namespace

std::optional<std::size_t> current_worker() { return worker_index; }

void set_current_worker(std::size_t index) { worker_index = index; }

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A machine with more processors than a cpu_set_t holds fails here.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int count = CPU_COUNT(&set); count > 0) return static_cast<std::size_t>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace tarnwick::runtime
