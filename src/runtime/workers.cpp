#include "runtime/workers.hpp"

namespace tarnwick::runtime {

namespace {
thread_local std::optional<std::size_t> worker_index;
}  // namespace

std::optional<std::size_t> current_worker() { return worker_index; }

void set_current_worker(std::size_t index) { worker_index = index; }

}  // namespace tarnwick::runtime
