/*
 * Holds the process-wide logger and turns a record into one line per output. A function-local
 * unique_ptr owns the installed logger, while an atomic raw pointer lets emitting threads find it
 * without a lock. install and shutdown update both, and logger_for reads only the pointer. emit
 * formats the message once, escapes control characters, then builds a separate line for each
 * output's layout.
 */
#include "log/log.hpp"

#include "text/escape.hpp"

#include <atomic>

namespace tarnwick::log {

namespace {

// A function-local static, so the owner is constructed on first use whatever the order of static
// initialisation.
std::unique_ptr<Logger>& installed() {
  static std::unique_ptr<Logger> logger;
  return logger;
}

std::atomic<Logger*> current{nullptr};

}  // namespace

TimePoint system_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

Logger::Logger(Filter filter, std::vector<Output> outputs, Clock clock)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), clock_(std::move(clock)) {}

void Logger::emit(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer raw;
  fmt::vformat_to(std::back_inserter(raw), format, args);
  std::string message;
  message.reserve(raw.size());
  text::append_escaped_controls(message, {raw.data(), raw.size()});

  // Time and thread number are read once per record, so every output shows the same values.
  auto at = clock_();
  auto thread = current_thread_number();
  for (auto& output : outputs_) {
    std::string line;
    // About 80 bytes of headroom covers the time, level, thread tag and target around the message.
    line.reserve(message.size() + 80);
    append_line(line, output.layout, at, level, thread, target, message);
    output.sink->write(std::move(line), at);
  }
}

void install(std::unique_ptr<Logger> logger) {
  // get() is taken before the move empties logger; the pointer is published first, then ownership
  // replaces any previous logger.
  current.store(logger.get(), std::memory_order_release);
  installed() = std::move(logger);
}

void shutdown() {
  // Cleared before the reset, so logger_for stops handing out the logger before the object is
  // destroyed.
  current.store(nullptr, std::memory_order_release);
  installed().reset();
}

Logger* logger_for(Level level, std::string_view target) {
  auto* logger = current.load(std::memory_order_acquire);
  return logger != nullptr && logger->enabled(level, target) ? logger : nullptr;
}

}  // namespace tarnwick::log
