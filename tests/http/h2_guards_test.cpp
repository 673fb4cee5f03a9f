#include "http/h2_guards.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

TEST(ResetAllowance, RefusalSaysWhy) {
  ResetAllowance allowance(1, 33);
  const auto now = Clock::now();
  EXPECT_EQ(allowance.take(now).reason, nullptr);
  EXPECT_STREQ(allowance.take(now).reason, "too many streams reset");
}

// The limit in one window passes, one more ends the connection; a window
// starts a second after the last one began, not a second after each frame.
TEST(FrameRate, MoreThanTheLimitInOneSecondEndsTheConnection) {
  struct Case {
    std::string name;
    std::chrono::milliseconds apart;
    unsigned frames;
    bool passes;
  };
  constexpr unsigned limit = 200;
  const Case cases[] = {
      {"the limit at once", 0ms, limit, true},
      {"one over at once", 0ms, limit + 1, false},
      {"one over, within a second", 4ms, limit + 1, false},
      {"spread over more than a second", 6ms, 2 * limit, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameRate rate(limit);
    auto now = Clock::now();
    Verdict last = Verdict::pass();
    for (unsigned i = 0; i < c.frames && last; ++i) {
      last = rate.count(now);
      now += c.apart;
    }
    EXPECT_EQ(static_cast<bool>(last), c.passes);
    if (!c.passes) {
      EXPECT_STREQ(last.reason, "a flood of frames without content");
    }
  }
}

// A frame header: length, type, flags, stream 1.
std::string frame(std::uint32_t length, std::uint8_t type, std::uint8_t flags) {
  return {static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
          static_cast<char>(type), static_cast<char>(flags), 0, 0, 0, 1};
}

// A block is open from the first byte of its HEADERS frame's head to the
// end of the frame that carries END_HEADERS, however the bytes are split;
// other frames neither open nor close one.
TEST(HeaderBlockWatch, OpenFromTheHeadersFrameToTheEndOfItsLastFrame) {
  constexpr std::uint8_t headers = 0x1, data = 0x0, continuation = 0x9, end_headers = 0x4;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // fed a second apart
    bool open;
    int opened_at;  // the piece whose feed opened the block
  };
  const Case cases[] = {
      {"a whole block", {preface + frame(3, headers, end_headers) + "abc"}, false, 0},
      {"HEADERS without END_HEADERS", {preface, frame(3, headers, 0) + "abc"}, true, 1},
      {"ended by a CONTINUATION", {preface + frame(3, headers, 0) + "abc", frame(2, continuation, end_headers) + "de"}, false, 0},
      {"the last frame cut short", {preface, frame(3, headers, end_headers), "ab"}, true, 1},
      {"a frame head split", {preface + frame(3, headers, 0).substr(0, 4), frame(3, headers, 0).substr(4) + "abc"}, true, 1},
      {"DATA only", {preface + frame(4, data, 0) + "abcd", frame(1, data, 0)}, false, 0},
      {"the preface split", {preface.substr(0, 10), preface.substr(10) + frame(0, headers, 0)}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderBlockWatch watch;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) watch.feed(c.pieces[i], start + std::chrono::seconds(i));
    ASSERT_EQ(watch.open_since().has_value(), c.open);
    if (!c.open) continue;
    const auto since = start + std::chrono::seconds(c.opened_at);
    EXPECT_EQ(*watch.open_since(), since);
    EXPECT_TRUE(watch.check(since + 30s - 1ms, 30s));
    const Verdict late = watch.check(since + 30s, 30s);
    EXPECT_FALSE(late);
    EXPECT_STREQ(late.reason, "a header block left unfinished");
  }
}

// Fields count as HPACK counts them (name, value and 32): past the bound the
// block is over it and answered, four times past it ends the connection at
// once; the last oversized block allowed ends it too.
TEST(HeaderBlockBytes, OverTheBoundThenFarOver) {
  constexpr std::size_t bound = 1024;
  HeaderBlockBytes bytes(bound, 2);
  bytes.begin();
  EXPECT_TRUE(bytes.add(10, bound - 42));
  EXPECT_FALSE(bytes.over()) << "exactly the bound";
  EXPECT_TRUE(bytes.add(0, 0));
  EXPECT_TRUE(bytes.over());
  Verdict far = bytes.add(0, 0);
  while (far) far = bytes.add(100, 100);
  EXPECT_STREQ(far.reason, "a header block far over its bound");
  bytes.begin();
  EXPECT_FALSE(bytes.over()) << "a new block starts from nothing";
  EXPECT_TRUE(bytes.add(0, HeaderBlockBytes::cutoff * bound - 32)) << "exactly four times the bound";
  EXPECT_FALSE(bytes.add(0, 0));

  EXPECT_TRUE(bytes.oversized());
  const Verdict last = bytes.oversized();
  EXPECT_FALSE(last);
  EXPECT_STREQ(last.reason, "too many oversized header blocks");
}

}  // namespace
}  // namespace tarnwick::http
