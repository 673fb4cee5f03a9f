// The process-wide logging facility: levelled records with a target, shown
// when the filter lets them through, on the console and optionally a daily file.
//
//   log::info("tarnwick::server", "Listening on {}", addr);
//   TW_LOG(log::Level::Debug, "tarnwick::intent", "rule {} fired", name);
//
// A record the filter rejects is never formatted; TW_LOG also skips
// evaluating its arguments.
#pragma once

#include "log/filter.hpp"
#include "log/layout.hpp"
#include "log/level.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tarnwick::log {

// Where finished lines go. write() is called from any emitting thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string line, TimePoint at) = 0;
};

struct Output {
  Layout layout;
  std::unique_ptr<Sink> sink;
};

using Clock = std::function<TimePoint()>;
TimePoint system_now();

class Logger {
 public:
  Logger(Filter filter, std::vector<Output> outputs, Clock clock = system_now);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  // Formats and writes a record without asking the filter again.
  template <typename... Args>
  void write(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    emit(level, target, format, fmt::make_format_args(args...));
  }

  template <typename... Args>
  void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(level, target)) emit(level, target, format, fmt::make_format_args(args...));
  }

  // Control characters of the formatted message are escaped, so a record stays one line.
  void emit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args);

 private:
  Filter filter_;
  std::vector<Output> outputs_;
  Clock clock_;
};

// Makes logger the process-wide default; records made before reach no output.
void install(std::unique_ptr<Logger> logger);

// Removes the default and waits until its file output has written everything queued.
// Only for the end of the process, once no other thread emits.
void shutdown();

// The installed logger when it shows this record, else null.
Logger* logger_for(Level level, std::string_view target);

template <typename... Args>
void record(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (auto* logger = logger_for(level, target)) logger->write(level, target, format, std::forward<Args>(args)...);
}

#define TARNWICK_LOG_LEVEL_FN(fn, lvl)                                                            \
  template <typename... Args>                                                                     \
  void fn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {          \
    record(Level::lvl, target, format, std::forward<Args>(args)...);                              \
  }
TARNWICK_LOG_LEVEL_FN(trace, Trace)
TARNWICK_LOG_LEVEL_FN(debug, Debug)
TARNWICK_LOG_LEVEL_FN(info, Info)
TARNWICK_LOG_LEVEL_FN(warn, Warn)
TARNWICK_LOG_LEVEL_FN(error, Error)
#undef TARNWICK_LOG_LEVEL_FN

}  // namespace tarnwick::log

#define TW_LOG(level, target, ...)                                                       \
  do {                                                                                   \
    if (auto* tw_log_logger_ = ::tarnwick::log::logger_for((level), (target)))           \
      tw_log_logger_->write((level), (target), __VA_ARGS__);                             \
  } while (false)
