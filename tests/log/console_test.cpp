/*
 * Writes very long lines into one FdSink from four threads and checks that the pipe's reader gets
 * each line whole, in one letter, ending in its own newline.
 */
#include "log/setup.hpp"

#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

// Lines far longer than the pipe's atomic write size would interleave without the sink's lock.
TEST(FdSink, LinesOfManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  // The reader drains the pipe while the writers run; without it the writers would block once the
  // pipe buffer fills and the test would hang.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
  });

  constexpr int kThreads = 4;
  constexpr int kLines = 10;
  constexpr std::size_t kLength = 200'000;
  {
    // The sink's scope ends before the write end is closed, so read() returns 0 only after every
    // line has gone through.
    FdSink sink(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) sink.write(std::string(kLength, static_cast<char>('a' + t)) + "\n", {});
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // 4 threads times 10 lines times 200001 bytes gives 8000040 bytes, so any lost or extra byte
  // fails before the line scan.
  ASSERT_EQ(received.size(), kThreads * kLines * (kLength + 1));
  // Each line is 200000 copies of one letter plus a newline, so lines must start at multiples of
  // 200001 and run unbroken to their newline.
  for (std::size_t at = 0; at < received.size(); at += kLength + 1) {
    const char letter = received[at];
    ASSERT_EQ(received.find_first_not_of(letter, at), at + kLength) << "line at " << at;
    ASSERT_EQ(received[at + kLength], '\n');
  }
}

}  // namespace
}  // namespace tarnwick::log
