#include "http/reset_allowance.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// After the burst, resets evenly spread at the rate always find one token
// (a refill in whole seconds would refuse those within each second), and
// resets faster than the rate run out in proportion.
TEST(ResetAllowance, RefillsAtTheRateAsTimePasses) {
  struct Case {
    std::string name;
    std::chrono::microseconds apart;
    int tries;
    int allowed;
  };
  constexpr unsigned burst = 1000, rate = 33;
  const Case cases[] = {
      {"at the rate", std::chrono::microseconds(1'000'000 / rate), 330, 330},
      {"a little under the rate", 31ms, 100, 100},
      // Twice the rate for 10 s: half of them.
      {"twice the rate", std::chrono::microseconds(1'000'000 / (2 * rate)), 660, 330},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllowance allowance(burst, rate);
    auto now = ResetAllowance::Clock::now();
    for (unsigned i = 0; i < burst; ++i) ASSERT_TRUE(allowance.take(now));
    EXPECT_FALSE(allowance.take(now)) << "more than the burst at once";
    int allowed = 0;
    for (int i = 0; i < c.tries; ++i) {
      now += c.apart;
      allowed += allowance.take(now) ? 1 : 0;
    }
    EXPECT_NEAR(allowed, c.allowed, 2);
  }
}

TEST(ResetAllowance, RefillStopsAtTheBurst) {
  ResetAllowance allowance(10, 33);
  auto now = ResetAllowance::Clock::now();
  EXPECT_TRUE(allowance.take(now));
  now += 1h;
  int allowed = 0;
  while (allowance.take(now)) ++allowed;
  EXPECT_EQ(allowed, 10);
}

}  // namespace
}  // namespace tarnwick::http
