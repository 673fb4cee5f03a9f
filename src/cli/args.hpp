// The command line: the options the program takes, help, version and usage errors.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace tarnwick::cli {

inline constexpr std::string_view kName = "tarnwick";
inline constexpr std::string_view kVersion = "0.1.0";

// Start-up ended before serving: what to write to standard error and the exit status.
struct EarlyExit {
  int status = 0;
  std::string message;
};

// The parsed command line.
struct Args {
  std::string config = "tarnwick.yaml";
  std::optional<std::string> log_level;

  // Adds the options, the texts and the help and version flags to a command named tarnwick.
  static void augment_args(CLI::App& app, Args& into);
  static std::unique_ptr<CLI::App> command(Args& into);

  // Help and version are printed here and end start-up with 0; usage errors with 2.
  static std::expected<Args, EarlyExit> parse(int argc, char** argv);
};

}  // namespace tarnwick::cli
