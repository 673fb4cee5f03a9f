// Builds the program's logger: the filter, the console output on standard
// output and, when a file is configured, the daily file output.
#pragma once

#include "log/file_writer.hpp"
#include "log/log.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::log {

// Writes each whole line to a file descriptor under a lock, so lines of
// different threads never interleave.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string line, TimePoint at) override;

 private:
  int fd_;
  std::mutex mutex_;
};

// Hands lines to the background file writer; drops them when its queue is full.
class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
  void write(std::string line, TimePoint at) override;

 private:
  std::unique_ptr<FileWriter> writer_;
};

struct Settings {
  std::string directive;            // an unparsable directive becomes "info"
  std::optional<std::string> file;  // base name of the daily file, relative to the working directory
  int console_fd = 1;               // standard output
};

// True when NO_COLOR holds a non-empty text.
bool no_color_requested();

// The error is the cause of a failed file set-up.
std::expected<std::unique_ptr<Logger>, std::string> build_logger(const Settings& settings,
                                                                 Clock clock = system_now);

// build_logger() and install() it as the process-wide default.
std::expected<void, std::string> setup(const Settings& settings);

}  // namespace tarnwick::log
