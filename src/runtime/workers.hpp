// The worker threads as the rest of the program sees them: their executors,
// and which of them the caller runs on, so that per-thread resources (a curl
// multi handle) are used only by their own thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tarnwick::runtime {

namespace asio = boost::asio;

// The executors of the worker threads, in worker order: each an io_context
// that one thread runs. One executor stands for a single worker.
struct Workers {
  Workers(asio::io_context::executor_type one) : executors{one} {}
  Workers(std::vector<asio::io_context::executor_type> list) : executors(std::move(list)) {}

  std::vector<asio::io_context::executor_type> executors;
};

// The calling worker's index; none on threads that are not workers
// (start-up, tests).
std::optional<std::size_t> current_worker();

// Called once by each worker thread before it runs anything.
void set_current_worker(std::size_t index);

// The processors the calling thread may run on (its affinity mask), at least
// one: as many workers as that, since more would only share them.
std::size_t usable_cpus();

}  // namespace tarnwick::runtime
