// Request body bytes held in memory by every connection of a process
// together, and what one body holds of them. A body whose buffer would take
// the total past the limit is refused instead of growing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace tarnwick::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // The one every server of the process shares unless given another.
  static std::shared_ptr<BodyBudget> process();

  // Takes `n` bytes, or nothing and false when they would pass the limit.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether `n` more bytes would fit now; nothing is taken.
  bool has_room(std::size_t n) const { return n <= limit_ - held(); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// A share of a budget, given back when released or dropped: a body's buffer
// (counted by what it holds) or the copies a handler makes of a body.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget* budget = nullptr) : budget_(budget) {}
  BodyCharge(BodyCharge&& other) noexcept
      : budget_(other.budget_), charged_(std::exchange(other.charged_, 0)) {}
  BodyCharge& operator=(BodyCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = other.budget_;
      charged_ = std::exchange(other.charged_, 0);
    }
    return *this;
  }
  ~BodyCharge() { release(); }

  // Raises the share to `bytes`: false, and the share as it was, when the
  // budget has no room for them.
  bool cover(std::size_t bytes) {
    if (budget_ == nullptr || bytes <= charged_) return true;
    if (!budget_->take(bytes - charged_)) return false;
    charged_ = bytes;
    return true;
  }
  // After `body` grew: its capacity is what it holds.
  bool cover(const std::string& body) { return cover(body.capacity()); }
  void release() {
    if (budget_ != nullptr && charged_ > 0) budget_->give_back(charged_);
    charged_ = 0;
  }

 private:
  BodyBudget* budget_;
  std::size_t charged_ = 0;
};

}  // namespace tarnwick::http
