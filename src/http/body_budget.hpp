// Request body bytes held in memory by every connection of a process
// together, and what one body holds of them. A body whose buffer would take
// the total past the limit is refused instead of growing.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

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
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

// The share of one body's buffer, counted by its capacity (what it really
// holds), given back when the body is handed over or dropped.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget* budget = nullptr) : budget_(budget) {}
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;
  ~BodyCharge() { release(); }

  // After `body` grew: false when the budget has no room for its new capacity.
  bool cover(const std::string& body) {
    const std::size_t need = body.capacity();
    if (budget_ == nullptr || need <= charged_) return true;
    if (!budget_->take(need - charged_)) return false;
    charged_ = need;
    return true;
  }
  void release() {
    if (budget_ != nullptr && charged_ > 0) budget_->give_back(charged_);
    charged_ = 0;
  }

 private:
  BodyBudget* budget_;
  std::size_t charged_ = 0;
};

}  // namespace tarnwick::http
