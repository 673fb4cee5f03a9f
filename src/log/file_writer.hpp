// The daily log file, written by a background thread from a bounded queue so
// that emitting threads never wait on the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::log {

// Writes all of text to fd, resuming after partial writes and interrupts.
// False when a write failed; log writes are never retried beyond that.
bool write_all(int fd, std::string_view text);

// One finished record line and the UTC day of its record, which picks the file.
struct FileLine {
  std::string text;
  std::chrono::sys_days day;
};

// Lines waiting for the writer. Pushing never blocks beyond a short lock: a
// full queue drops the line.
class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the line is then dropped.
  bool try_push(FileLine line);

  // Waits for lines or close(); takes every waiting line. Empty only once closed and drained.
  std::deque<FileLine> pop_all();

  void close();

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<FileLine> lines_;
  bool closed_ = false;
};

class FileWriter {
 public:
  static constexpr std::size_t kQueueCapacity = 128'000;

  // Creates the folders of base, opens (appending) the file for today and
  // starts the writer thread; the error text says what failed.
  static std::expected<std::unique_ptr<FileWriter>, std::string> start(
      std::string base, std::chrono::sys_days today, std::size_t capacity = kQueueCapacity);

  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Writes what is queued, then stops the thread.
  ~FileWriter();

  // Hands a line to the writer; false when it was dropped.
  bool push(std::string line, std::chrono::sys_days day);

 private:
  FileWriter(std::string base, std::size_t capacity);
  std::expected<void, std::string> open(std::chrono::sys_days day);
  void write(std::string_view text, std::chrono::sys_days day);
  void run();

  std::string base_;
  LineQueue queue_;
  int fd_ = -1;
  std::chrono::sys_days day_{};
  bool reported_failure_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::log
