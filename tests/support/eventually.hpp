// Polls a state on the test thread, for states a server thread reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarnwick::support {

// Whether `done` held before `timeout` passed; polled every few milliseconds.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::support
