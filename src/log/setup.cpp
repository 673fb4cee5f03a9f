/*
 * Supplies the two sinks and assembles the logger from settings. The console output always comes
 * first and writes straight to a descriptor. A file output is added only when a file name is set,
 * and its writer starts with the current day taken from the same clock the logger will use. setup
 * builds and then installs, so a failed file set-up installs nothing.
 */
#include "log/setup.hpp"

#include <cstdlib>

namespace tarnwick::log {

void FdSink::write(std::string line, TimePoint) {
  std::lock_guard lock(mutex_);
  write_all(fd_, line);
}

void FileSink::write(std::string line, TimePoint at) {
  // The day comes from the record's own time, which tells the writer the day the line belongs to.
  writer_->push(std::move(line), std::chrono::floor<std::chrono::days>(at));
}

bool no_color_requested() {
  const char* value = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as not requested.
  return value != nullptr && *value != '\0';
}

std::expected<std::unique_ptr<Logger>, std::string> build_logger(const Settings& settings, Clock clock) {
  std::vector<Output> outputs;
  outputs.push_back({Layout{.ansi = !no_color_requested(), .thread_id = true},
                     std::make_unique<FdSink>(settings.console_fd)});
  if (settings.file) {
    // Using the injected clock means a test with a fixed clock gets a fixed start day.
    auto writer = FileWriter::start(*settings.file, std::chrono::floor<std::chrono::days>(clock()));
    if (!writer) return std::unexpected(std::move(writer.error()));
    // The file layout follows NO_COLOR too but omits the thread tag.
    outputs.push_back({Layout{.ansi = !no_color_requested(), .thread_id = false},
                       std::make_unique<FileSink>(std::move(*writer))});
  }
  return std::make_unique<Logger>(Filter::from_directive(settings.directive), std::move(outputs),
                                  std::move(clock));
}

std::expected<void, std::string> setup(const Settings& settings) {
  auto logger = build_logger(settings);
  if (!logger) return std::unexpected(std::move(logger.error()));
  install(std::move(*logger));
  return {};
}

}  // namespace tarnwick::log
