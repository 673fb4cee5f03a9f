// Runs the built tarnwick binary in a temp working directory, with HOME and
// XDG_CONFIG_HOME inside the same temp directory so no real user file is read.
#pragma once

#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::e2e {

using testing::ProcessOptions;
using testing::ProcessResult;

// The bind address of every e2e config: start-up accepts it up to the log
// records and ends once the application state parses it, so no test serves.
inline constexpr std::string_view kNoServe = "server:\n  bind: \"no socket address\"\n";

class Sandbox {
 public:
  Sandbox() {
    std::filesystem::create_directories(work());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(xdg());
  }

  std::filesystem::path work() const { return dir_ / "work"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path xdg() const { return dir_ / "xdg"; }

  // Writes text to a path relative to the working directory.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& text) const {
    return dir_.write(std::filesystem::path("work") / rel, text);
  }
  // Writes text to a path relative to the sandbox: "home/...", "xdg/...".
  std::filesystem::path write_outside(const std::filesystem::path& rel, const std::string& text) const {
    return dir_.write(rel, text);
  }

  // NO_COLOR is "1" unless env says otherwise; later entries of env win.
  ProcessResult run(std::vector<std::string> args, ProcessOptions options = {}) const {
    return run_program(binary(), std::move(args), std::move(options));
  }
  // Runs a bash script the same way, for pipes and process substitution; it
  // names the binary as "$TARNWICK_BIN".
  ProcessResult run_script(const std::string& script, ProcessOptions options = {}) const {
    options.env.push_back({"TARNWICK_BIN", binary().string()});
    return run_program("/bin/bash", {"-c", script}, std::move(options));
  }

 private:
  static std::filesystem::path binary() {
    const char* bin = std::getenv("TARNWICK_BIN");
    if (bin == nullptr || *bin == '\0') throw std::runtime_error("TARNWICK_BIN is not set");
    return bin;
  }

  ProcessResult run_program(const std::filesystem::path& program, std::vector<std::string> args,
                            ProcessOptions options) const {
    options.args = std::move(args);
    options.cwd = work();
    std::vector<std::pair<std::string, std::optional<std::string>>> env{
        {"HOME", home().string()}, {"XDG_CONFIG_HOME", xdg().string()}, {"NO_COLOR", "1"}};
    env.insert(env.end(), options.env.begin(), options.env.end());
    options.env = std::move(env);
    return testing::run_process(program, options);
  }

  testing::TempDir dir_;
};

}  // namespace tarnwick::e2e
