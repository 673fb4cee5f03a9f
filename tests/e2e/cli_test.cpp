/*
 * Runs the built binary through Sandbox with different command lines and checks its exact stdout,
 * stderr and exit code. It covers help and version output, argument lists the parser must reject,
 * and each accepted spelling of the config option. Each parameterised fixture pairs one TEST_P
 * body with a list of cases. The first two fixtures place a config that fails validation in the
 * working directory, so a case that loaded it would end with exit code 1 instead of the expected 0
 * or 2.
 */
#include "e2e/sandbox.hpp"

#include <gtest/gtest.h>

namespace tarnwick::e2e {
namespace {

// Expected help text, compared byte for byte, so any change to the option table or its wording
// must be mirrored here; the same text is expected whichever spelling asks for help.
constexpr std::string_view kHelp =
    "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs\n"
    "\n"
    "Usage: tarnwick [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config <CONFIG>        Configuration file path [default: tarnwick.yaml]\n"
    "  -l, --log-level <LOG_LEVEL>  Log level (trace, debug, info, warn, error)\n"
    "  -h, --help                   Print this help message and exit\n"
    "  -V, --version                Display program version information and exit\n";

// One command line and the exact stdout it must produce.
struct OutputCase {
  std::vector<std::string> args;
  std::string_view out;
};

class InfoOutput : public ::testing::TestWithParam<OutputCase> {};

// The working directory holds a config that would fail, so reading it would show.
TEST_P(InfoOutput, PrintsAndExitsWithoutReadingTheConfig) {
  Sandbox box;
  box.write("tarnwick.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  auto r = box.run(GetParam().args);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit_code, 0);
}

// The third case shows --help still wins after valid -c and --log-level values; the version line
// is fixed to 0.1.0.
INSTANTIATE_TEST_SUITE_P(
    HelpAndVersion, InfoOutput,
    ::testing::Values(OutputCase{{"--help"}, kHelp}, OutputCase{{"-h"}, kHelp},
                      OutputCase{{"-c", "other.yaml", "--log-level", "debug", "--help"}, kHelp},
                      OutputCase{{"--version"}, "tarnwick 0.1.0\n"}, OutputCase{{"-V"}, "tarnwick 0.1.0\n"}));

// Each parameter is a full argument list that the parser must reject.
class UsageError : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(UsageError, ExitsWithTwoBeforeAnythingStarts) {
  Sandbox box;
  box.write("tarnwick.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  auto r = box.run(GetParam());
  // Exit code 2 sets a usage error apart from the 1 of a failed start-up, and the empty stdout
  // shows nothing was logged.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  // The error, usage line and help hint must appear in this shape whatever the specific message
  // is.
  EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
  EXPECT_NE(r.err.find("\nUsage: tarnwick [OPTIONS]\n"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("Run with --help for more information.\n")) << r.err;
}

// Covers unknown long and short options, options missing their value, positional arguments,
// repeated -c and -l, an option taken as another option's value, and values built from raw escaped
// bytes, both separate and attached with =.
INSTANTIATE_TEST_SUITE_P(Arguments, UsageError,
                         ::testing::Values(std::vector<std::string>{"--unknown"}, std::vector<std::string>{"-x"},
                                           std::vector<std::string>{"--config"}, std::vector<std::string>{"-l"},
                                           std::vector<std::string>{"stray"},
                                           std::vector<std::string>{"-c", "a.yaml", "stray"},
                                           std::vector<std::string>{"-c", "a.yaml", "--config", "b.yaml"},
                                           std::vector<std::string>{"-l", "info", "-l", "debug"},
                                           std::vector<std::string>{"-c", "a.yaml", "-l", "-c"},
                                           std::vector<std::string>{"--log-level", "--help"},
                                           std::vector<std::string>{"--config", "bad\xff.yaml"},
                                           std::vector<std::string>{"--log-level=\xc3\x28"}));

// Every spelling of the option reaches Config::load with the same path.
class ConfigOption : public ::testing::TestWithParam<std::vector<std::string>> {};

// No config exists anywhere in the sandbox, so the run ends in NotFound; matching all of stderr
// proves the path arrived unchanged.
TEST_P(ConfigOption, NamesTheGivenPath) {
  Sandbox box;
  auto r = box.run(GetParam());
  EXPECT_EQ(r.err,
            "Error: NotFound(\"Configuration file not found: other.yaml. Create one from config/default.yaml\")\n");
  EXPECT_EQ(r.exit_code, 1);
}

// The last case shows a log level value is not checked while arguments are parsed, so a later -c
// is still honoured.
INSTANTIATE_TEST_SUITE_P(Spellings, ConfigOption,
                         ::testing::Values(std::vector<std::string>{"--config", "other.yaml"},
                                           std::vector<std::string>{"--config=other.yaml"},
                                           std::vector<std::string>{"-c", "other.yaml"},
                                           std::vector<std::string>{"-c=other.yaml"},
                                           std::vector<std::string>{"-l", "not a level", "-c", "other.yaml"}));

}  // namespace
}  // namespace tarnwick::e2e
