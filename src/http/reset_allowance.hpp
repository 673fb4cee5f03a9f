// A token bucket for the streams an HTTP/2 client resets: a burst, then a
// steady rate, refilled as time passes rather than in whole seconds.
#pragma once

#include <algorithm>
#include <chrono>

namespace tarnwick::http {

class ResetAllowance {
 public:
  using Clock = std::chrono::steady_clock;
  ResetAllowance(unsigned burst, unsigned per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // One reset at `now`: false once none is left.
  bool take(Clock::time_point now) {
    if (last_ != Clock::time_point{}) {
      const double refill = std::chrono::duration<double>(now - last_).count() * per_second_;
      tokens_ = std::min<double>(burst_, tokens_ + refill);
    }
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point last_{};
};

}  // namespace tarnwick::http
