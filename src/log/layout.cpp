/*
 * Builds the text of one log record and the date-stamped name of a daily log file. append_line
 * writes, in order, the time, the padded level, an optional thread tag, the target and the message
 * into a caller's buffer. It adds ANSI escape codes only when the layout asks for colour.
 * append_time and file_name_for_day share the internal date formatter, so file names and record
 * times use the same YYYY-MM-DD form.
 */
#include "log/layout.hpp"

#include <atomic>
#include <iterator>

#include <fmt/format.h>

namespace tarnwick::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the five enumerators, such as one cast from an unlisted
  // number.
  return "?";
}

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  // An unlisted level gets the reset sequence, so its name shows uncoloured.
  return kReset;
}

void append_date(std::string& out, std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

void append_time(std::string& out, TimePoint at) {
  // floor rounds toward the past, so even a time before the epoch lands on its own day and the
  // remainder given to hh_mm_ss stays non-negative.
  auto day = std::chrono::floor<std::chrono::days>(at);
  // Example: 14:05:09.123456 past midnight gives hours 14, minutes 5, seconds 9 and subseconds
  // 123456, because TimePoint counts microseconds, which exactly fills the six-digit field.
  std::chrono::hh_mm_ss hms{at - day};
  append_date(out, day);
  fmt::format_to(std::back_inserter(out), "T{:02}:{:02}:{:02}.{:06}Z", hms.hours().count(),
                 hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

void append_line(std::string& out, const Layout& layout, TimePoint at, Level level,
                 unsigned thread, std::string_view target, std::string_view message) {
  // Wraps a part in the dim code and a reset only when colour is on, so plain layouts get no
  // escape bytes.
  auto dimmed = [&](auto&& body) {
    if (layout.ansi) out += kDim;
    body();
    if (layout.ansi) out += kReset;
  };
  dimmed([&] { append_time(out, at); });
  out += ' ';
  if (layout.ansi) out += level_colour(level);
  // Right-aligned to five columns, so "INFO" and "WARN" become " INFO" and " WARN" and line up
  // with the five-letter names.
  fmt::format_to(std::back_inserter(out), "{:>5}", level_name(level));
  if (layout.ansi) out += kReset;
  out += ' ';
  if (layout.thread_id) fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", thread);
  dimmed([&] {
    out += target;
    out += ':';
  });
  out += ' ';
  out += message;
  out += '\n';
}

unsigned current_thread_number() {
  static std::atomic<unsigned> next{1};
  // Initialised once per thread, on its first call; relaxed ordering is enough because only the
  // uniqueness of each number matters.
  thread_local const unsigned number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

std::string file_name_for_day(std::string_view base, std::chrono::sys_days day) {
  std::string name(base);
  // Example: "logs/tw" becomes "logs/tw.YYYY-MM-DD", while "logs/" and "" get the bare date with
  // no dot.
  if (!name.empty() && name.back() != '/') name += '.';
  append_date(name, day);
  return name;
}

}  // namespace tarnwick::log
