/*
 * Writes log lines to a per-day file from one background thread. push only takes LineQueue's lock
 * briefly and drops the line when the queue is full or closed, while run takes whole batches with
 * pop_all and writes them in order. A line whose day is later than the open file's opens the next
 * file. Destruction closes the queue, lets the thread drain what is left and exit, and only then
 * closes the descriptor.
 */
#include "log/file_writer.hpp"

#include "log/layout.hpp"
#include "text/escape.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tarnwick::log {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin forever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool LineQueue::try_push(FileLine line) {
  {
    std::lock_guard lock(mutex_);
    // Capacity counts lines, not bytes.
    if (closed_ || lines_.size() >= capacity_) return false;
    lines_.push_back(std::move(line));
  }
  // Notified after the lock is released, so the woken writer does not block on it at once.
  ready_.notify_one();
  return true;
}

std::deque<FileLine> LineQueue::pop_all() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
  // Takes the whole deque and leaves an empty one, so producers keep pushing while the batch is
  // written.
  return std::exchange(lines_, {});
}

void LineQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

FileWriter::FileWriter(std::string base, std::size_t capacity)
    : base_(std::move(base)), queue_(capacity) {}

std::expected<std::unique_ptr<FileWriter>, std::string> FileWriter::start(
    std::string base, std::chrono::sys_days today, std::size_t capacity) {
  // new, not make_unique, because the constructor is private.
  std::unique_ptr<FileWriter> writer(new FileWriter(std::move(base), capacity));
  // The file is opened before the thread exists, so a failure returns with no thread to stop.
  if (auto opened = writer->open(today); !opened) return std::unexpected(opened.error());
  try {
    // The thread holds a raw pointer; it stays valid because the destructor joins the thread
    // before the writer is freed.
    writer->thread_ = std::thread([w = writer.get()] { w->run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("cannot start the log writer thread: {}", e.what()));
  }
  return writer;
}

FileWriter::~FileWriter() {
  queue_.close();
  // Joined before the close below, since the thread may still be writing to fd_.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool FileWriter::push(std::string line, std::chrono::sys_days day) {
  return queue_.try_push(FileLine{std::move(line), day});
}

std::expected<void, std::string> FileWriter::open(std::chrono::sys_days day) {
  std::filesystem::path path(file_name_for_day(base_, day));
  auto describe = [&](std::string_view what, const std::string& cause) {
    std::string out(what);
    out += ' ';
    text::append_escaped_controls(out, path.string());
    out += ": ";
    out += cause;
    return out;
  };
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(describe("cannot create the folder of", ec.message()));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(describe("cannot open", std::strerror(errno)));
  // The new file is opened before the old one is closed, so a failed rollover keeps fd_ and day_,
  // and the next later-day line tries again.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  return {};
}

void FileWriter::write(std::string_view text, std::chrono::sys_days day) {
  // Roll over at the first line of a later day; a clock stepping back keeps the current file.
  if (day > day_) {
    // Only the first failure is reported on stderr; a failed write_all is ignored.
    if (auto opened = open(day); !opened && !reported_failure_) {
      std::fprintf(stderr, "log file rollover failed: %s\n", opened.error().c_str());
      reported_failure_ = true;
    }
  }
  write_all(fd_, text);
}

void FileWriter::run() {
  while (true) {
    auto lines = queue_.pop_all();
    // Empty only once the queue is closed and drained, which ends the thread.
    if (lines.empty()) return;
    for (const auto& line : lines) write(line.text, line.day);
  }
}

}  // namespace tarnwick::log
