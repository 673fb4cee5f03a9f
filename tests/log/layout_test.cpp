/*
 * Pins the text form of log records. append_line builds the timestamp, a level padded to five
 * characters, an optional ThreadId(nn), the target and the message, and with ansi on it wraps
 * timestamp, level and target in escape sequences. append_time prints UTC to the microsecond,
 * file_name_for_day joins a base path with the date, and current_thread_number hands each thread a
 * small, stable number.
 */
#include "log/layout.hpp"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

using namespace std::chrono;

// Every field of this time is non-zero, so both its values and its zero padding are visible in the
// output.
constexpr TimePoint kAt = sys_days{2026y / March / 1} + 14h + 5min + 9s + 123456us;

struct LineCase {
  Layout layout;
  Level level;
  std::string_view expected;
};

TEST(Layout, RecordLine) {
  // Levels pad to five characters, so INFO and WARN carry a leading space and the target column
  // lines up for all levels.
  const LineCase cases[] = {
      {{.ansi = false, .thread_id = true}, Level::Info,
       "2026-03-01T14:05:09.123456Z  INFO ThreadId(01) tarnwick: msg\n"},
      {{.ansi = false, .thread_id = false}, Level::Info, "2026-03-01T14:05:09.123456Z  INFO tarnwick: msg\n"},
      {{.ansi = false, .thread_id = false}, Level::Warn, "2026-03-01T14:05:09.123456Z  WARN tarnwick: msg\n"},
      {{.ansi = false, .thread_id = false}, Level::Error, "2026-03-01T14:05:09.123456Z ERROR tarnwick: msg\n"},
      {{.ansi = false, .thread_id = false}, Level::Debug, "2026-03-01T14:05:09.123456Z DEBUG tarnwick: msg\n"},
      {{.ansi = false, .thread_id = false}, Level::Trace, "2026-03-01T14:05:09.123456Z TRACE tarnwick: msg\n"},
      {{.ansi = true, .thread_id = true}, Level::Info,
       "\x1b[2m2026-03-01T14:05:09.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) \x1b[2mtarnwick:\x1b[0m msg\n"},
      {{.ansi = true, .thread_id = false}, Level::Error,
       "\x1b[2m2026-03-01T14:05:09.123456Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mtarnwick:\x1b[0m msg\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    // Thread number 1 is passed in, which prints as ThreadId(01) where the layout asks for it.
    append_line(line, c.layout, kAt, c.level, 1, "tarnwick", "msg");
    EXPECT_EQ(line, c.expected);
  }
}

// Two digits are a minimum width, not a limit: 123 prints in full.
TEST(Layout, ThreadNumberPadsToTwoDigitsAndGrowsBeyond) {
  std::string line;
  append_line(line, {.ansi = false, .thread_id = true}, kAt, Level::Info, 123, "t", "m");
  EXPECT_EQ(line, "2026-03-01T14:05:09.123456Z  INFO ThreadId(123) t: m\n");
}

TEST(Layout, TimeKeepsSixDigitsAndZeroPads) {
  // Whole seconds still print six zeros, the last microsecond of a year stays in that year, and a
  // leap day with 7 us pads to 000007.
  const std::pair<TimePoint, std::string_view> cases[] = {
      {sys_days{2026y / January / 2} + 3h + 4min + 5s, "2026-01-02T03:04:05.000000Z"},
      {sys_days{1999y / December / 31} + 23h + 59min + 59s + 999999us, "1999-12-31T23:59:59.999999Z"},
      {sys_days{2024y / February / 29} + 7us, "2024-02-29T00:00:00.000007Z"},
  };
  for (const auto& [at, expected] : cases) {
    std::string out;
    append_time(out, at);
    EXPECT_EQ(out, expected);
  }
}

// The date follows a dot after a base name, but is joined directly when the base is empty or ends
// in '/'.
TEST(Layout, FileNameForDay) {
  const auto day = sys_days{2026y / March / 1};
  EXPECT_EQ(file_name_for_day("proxy.log", day), "proxy.log.2026-03-01");
  EXPECT_EQ(file_name_for_day("logs/proxy.log", day), "logs/proxy.log.2026-03-01");
  EXPECT_EQ(file_name_for_day("", day), "2026-03-01");
  EXPECT_EQ(file_name_for_day("logs/", day), "logs/2026-03-01");
}

// The main thread plus four new threads must yield five distinct numbers, each at least 1, and
// repeated calls on one thread must agree.
TEST(Layout, ThreadNumbersAreStablePerThreadAndDistinct) {
  const unsigned mine = current_thread_number();
  EXPECT_GE(mine, 1u);
  EXPECT_EQ(current_thread_number(), mine);
  std::set<unsigned> numbers{mine};
  std::vector<std::thread> threads;
  std::vector<unsigned> seen(4);
  // Each thread writes only its own slot, and join makes those writes visible before they are
  // read.
  for (unsigned i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = current_thread_number(); });
  for (auto& t : threads) t.join();
  numbers.insert(seen.begin(), seen.end());
  EXPECT_EQ(numbers.size(), 5u);
}

}  // namespace
}  // namespace tarnwick::log
