// The text of one record line and the name of the day's log file.
#pragma once

#include "log/level.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace tarnwick::log {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

struct Layout {
  bool ansi = false;       // colour the level, dim the time and the target
  bool thread_id = false;  // "ThreadId(NN)" after the level
};

// Appends "2026-03-01T14:05:09.123456Z  INFO ThreadId(01) tarnwick: msg\n".
// message must already be free of control characters.
void append_line(std::string& out, const Layout& layout, TimePoint at, Level level,
                 unsigned thread, std::string_view target, std::string_view message);

// UTC, RFC 3339 with six fractional digits: 2026-03-01T14:05:09.123456Z.
void append_time(std::string& out, TimePoint at);

// The number of the calling thread: 1 for the first thread that asks, then 2, ...
unsigned current_thread_number();

// base + "." + YYYY-MM-DD; just the date when base names no file (empty, or a folder ending in "/").
std::string file_name_for_day(std::string_view base, std::chrono::sys_days day);

}  // namespace tarnwick::log
