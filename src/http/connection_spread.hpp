// The workers a listener hands its connections to, and how many each has
// open, so that a new connection goes to the least busy one.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tarnwick::http {

namespace asio = boost::asio;

class ConnectionSpread {
 public:
  explicit ConnectionSpread(std::vector<asio::io_context::executor_type> workers);

  std::size_t size() const { return workers_.size(); }
  asio::io_context::executor_type executor(std::size_t worker) const { return workers_[worker]; }
  // The worker with the fewest open connections (the lowest index among
  // equals), its count already raised by the one it is given.
  std::size_t take();
  // A connection of `worker` has ended.
  void release(std::size_t worker) { open_[worker].count.fetch_sub(1, std::memory_order_relaxed); }
  // Open connections per worker, in worker order.
  std::vector<std::size_t> open() const;

 private:
  // Apart from each other: every accept and every close writes one.
  struct alignas(64) Count {
    std::atomic<std::size_t> count{0};
  };
  std::vector<asio::io_context::executor_type> workers_;
  std::unique_ptr<Count[]> open_;
};

}  // namespace tarnwick::http
