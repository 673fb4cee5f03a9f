/*
 * Sends each accepted connection to the worker with the fewest open connections. Each worker has
 * its own open count: take() raises it and release() lowers it, with relaxed atomics, so that
 * acceptors on several threads can share the spread.
 */
#include "http/connection_spread.hpp"

namespace tarnwick::http {

ConnectionSpread::ConnectionSpread(std::vector<asio::io_context::executor_type> workers)
    : workers_(std::move(workers)), open_(std::make_unique<Count[]>(workers_.size())) {}

std::size_t ConnectionSpread::take() {
  for (;;) {
    std::size_t best = 0;
    std::size_t least = open_[0].count.load(std::memory_order_relaxed);
    // Strict less-than keeps the lowest index among equals, and the scan stops once a zero is
    // found, since nothing is lower: counts {2,0,0} give best 1 after one step.
    for (std::size_t i = 1; i < workers_.size() && least > 0; ++i) {
      const std::size_t n = open_[i].count.load(std::memory_order_relaxed);
      if (n < least) {
        best = i;
        least = n;
      }
    }
    // Another acceptor may have given that worker one meanwhile: look again.
    if (open_[best].count.compare_exchange_weak(least, least + 1, std::memory_order_relaxed)) return best;
  }
}

// Each count is loaded on its own, so while connections are accepted the vector need not show one
// single instant.
std::vector<std::size_t> ConnectionSpread::open() const {
  std::vector<std::size_t> out(workers_.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = open_[i].count.load(std::memory_order_relaxed);
  return out;
}

}  // namespace tarnwick::http
