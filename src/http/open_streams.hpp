// HTTP/2 streams open at once across every connection of a process, and one
// stream's place among them, given back when the stream's state is gone.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace tarnwick::http {

class OpenStreams {
 public:
  explicit OpenStreams(std::size_t limit) : limit_(limit) {}
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // The one every server of the process shares unless given another.
  static std::shared_ptr<OpenStreams> process();

  // One more stream: false, and nothing taken, at the limit.
  bool take() {
    std::size_t open = open_.load(std::memory_order_relaxed);
    do {
      if (open >= limit_) return false;
    } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
    return true;
  }
  // One more stream whatever the limit: a connection's only one, so that a
  // client the others crowd out is still served.
  void take_anyway() { open_.fetch_add(1, std::memory_order_relaxed); }
  void give_back() { open_.fetch_sub(1, std::memory_order_relaxed); }
  std::size_t open() const { return open_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> open_{0};
};

// A stream's place, held from its first header until its state is freed.
class StreamPlace {
 public:
  StreamPlace() = default;
  explicit StreamPlace(OpenStreams* streams) : streams_(streams) {}
  StreamPlace(StreamPlace&& other) noexcept : streams_(std::exchange(other.streams_, nullptr)) {}
  StreamPlace& operator=(StreamPlace&& other) noexcept {
    if (this != &other) {
      release();
      streams_ = std::exchange(other.streams_, nullptr);
    }
    return *this;
  }
  ~StreamPlace() { release(); }

 private:
  void release() {
    if (streams_ != nullptr) std::exchange(streams_, nullptr)->give_back();
  }
  OpenStreams* streams_ = nullptr;
};

}  // namespace tarnwick::http
