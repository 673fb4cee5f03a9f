// Runs a program as a child process with its output captured, in a chosen
// working directory and environment, and kills it when it overstays.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

struct ProcessResult {
  std::optional<int> exit_code;  // none when the child ended by a signal
  bool timed_out = false;        // killed at the deadline
  bool stopped = false;          // killed because stop_when held
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::vector<std::string> args;  // after the program's path
  std::filesystem::path cwd;      // the caller's own when empty
  // Changes to the inherited environment: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::chrono::milliseconds timeout{60'000};
  // Checked whenever output arrives (and a few times a second); true ends the child.
  std::function<bool(const ProcessResult&)> stop_when;
};

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options);

}  // namespace tarnwick::testing
