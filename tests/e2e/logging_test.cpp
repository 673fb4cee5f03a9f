/*
 * Checks the log records the binary writes at start-up: their console and file line formats, the
 * path named in the loaded-from record, the escaping of control characters, how logging.level and
 * --log-level filter records, NO_COLOR handling and the daily log file. Every config begins with
 * kNoServe, so start-up ends after the records instead of serving. Records are taken from stdout
 * line by line. Regexes fix the timestamp shape and the target while capturing the message.
 */
#include "e2e/sandbox.hpp"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::e2e {
namespace {

using tarnwick::testing::read_file;

// The first two INFO records of every start-up, in this order.
constexpr std::string_view kStarting = "Starting TARNWICK v0.1.0";
constexpr std::string_view kLoaded = "Configuration loaded from: tarnwick.yaml";

// getline drops each newline, and a trailing newline adds no empty last entry, so two records give
// two entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Appends a logging section to kNoServe; the argument must bring its own indentation and trailing
// newline.
std::string config_with(std::string_view logging) { return std::string(kNoServe) + "logging:\n" + std::string(logging); }

// Console form: UTC timestamp with microseconds, two spaces, level, thread id 01 and the target,
// with the message in group 1. Colour codes would break the match, so this relies on Sandbox
// setting NO_COLOR to 1.
const std::regex kConsoleLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ThreadId\(01\) tarnwick: (.*))");
// File form has no thread id; group 1 captures the date, which names the daily file, and group 2
// the message.
const std::regex kFileLine(R"((\d{4}-\d\d-\d\d)T\d\d:\d\d:\d\d\.\d{6}Z  INFO tarnwick: (.*))");

TEST(Logging, StartupRecordsOnTheConsole) {
  Sandbox box;
  box.write("tarnwick.yaml", config_with("  level: info\n"));
  auto r = box.run({});
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kConsoleLine)) << lines[0];
  EXPECT_EQ(m[1].str(), kStarting);
  ASSERT_TRUE(std::regex_match(lines[1], m, kConsoleLine)) << lines[1];
  EXPECT_EQ(m[1].str(), kLoaded);
}

// Only config/default.yaml exists, so loading falls back to it, yet the record still names the
// path given to --config.
TEST(Logging, LoadedFromNamesTheOptionValueEvenForAnotherPlace) {
  Sandbox box;
  box.write("config/default.yaml", config_with("  level: info\n"));
  auto r = box.run({"--config", "absent.yaml"});
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out << r.err;
  EXPECT_TRUE(lines[1].ends_with(" tarnwick: Configuration loaded from: absent.yaml")) << lines[1];
}

TEST(Logging, ControlCharactersInRecordsAreEscaped) {
  Sandbox box;
  // The name holds a newline, text shaped like a record and an escape sequence; written raw, it
  // would split one record into two lines.
  const std::string name = "odd\n2026-01-01T00:00:00.000000Z ERROR tarnwick: forged\x1b[31m.yaml";
  box.write(name, config_with("  level: info\n"));
  auto r = box.run({"-c", name});
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out << r.err;
  EXPECT_TRUE(lines[1].ends_with(
      " tarnwick: Configuration loaded from: odd\\n2026-01-01T00:00:00.000000Z ERROR tarnwick: forged\\u{1b}[31m.yaml"))
      << lines[1];
  // No raw escape byte may reach stdout at all.
  EXPECT_EQ(r.out.find("\x1b"), std::string::npos);
}

// One filter case: logging.level from the config, extra arguments, and whether the start-up
// records appear.
struct FilterCase {
  std::string_view name;
  std::string_view level;                // logging.level
  std::vector<std::string> args;
  bool shown;
};

class Filter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(Filter, DecidesWhetherTheStartupRecordsShow) {
  const auto& c = GetParam();
  Sandbox box;
  box.write("tarnwick.yaml", config_with("  level: \"" + std::string(c.level) + "\"\n"));
  auto r = box.run(c.args);
  // A usage error would also leave stdout empty, so this keeps the not-shown cases from passing
  // for the wrong reason.
  ASSERT_FALSE(r.err.starts_with("error: ")) << r.err;  // the command line was accepted
  if (c.shown) {
    auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out << r.err;
    EXPECT_TRUE(lines[0].ends_with(std::string(" tarnwick: ") + std::string(kStarting))) << lines[0];
  } else {
    EXPECT_EQ(r.out, "");
  }
}

// Cases show that --log-level replaces logging.level in either direction, that level names ignore
// case, and that a tarnwick= directive governs these records. A value with a space, or an unknown
// level, falls back to showing info records, while an empty value from either source shows
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Directives, Filter,
    ::testing::Values(FilterCase{"Info", "info", {}, true}, FilterCase{"Warn", "warn", {}, false},
                      FilterCase{"OptionOverrides", "warn", {"--log-level", "debug"}, true},
                      FilterCase{"ShortOptionOverridesDown", "info", {"-l", "error"}, false},
                      FilterCase{"Capitals", "INFO", {}, true}, FilterCase{"Off", "off", {}, false},
                      FilterCase{"OwnTargetDebugOthersWarn", "tarnwick=debug,warn", {}, true},
                      FilterCase{"OwnTargetQuietOthersInfo", "tarnwick=warn,info", {}, false},
                      FilterCase{"BareOwnTarget", "tarnwick", {}, true},
                      FilterCase{"BareOtherWord", "hyper", {}, false},
                      FilterCase{"SpaceFallsBackToInfo", "tarnwick=error, warn", {}, true},
                      FilterCase{"NoLevelAfterEqualsFallsBack", "tarnwick=loud", {}, true},
                      FilterCase{"EmptyShowsNothing", "", {}, false},
                      FilterCase{"EmptyOptionShowsNothing", "info", {"--log-level", ""}, false},
                      FilterCase{"EmptyAttachedOptionShowsNothing", "info", {"--log-level="}, false},
                      FilterCase{"UnknownOptionValueFallsBack", "error", {"--log-level=verbose please"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// no_color becomes the NO_COLOR entry; std::nullopt takes the place of the 1 that Sandbox
// otherwise sets.
struct ColourCase {
  std::string_view name;
  std::optional<std::string> no_color;
  bool coloured;
};

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, FollowNoColorOnConsoleAndFile) {
  const auto& c = GetParam();
  Sandbox box;
  // logging.file adds a second sink in the working directory; its name gets a date suffix, hence
  // the prefix search below.
  box.write("tarnwick.yaml", config_with("  level: info\n  file: proxy.log\n"));
  ProcessOptions options;
  options.env.push_back({"NO_COLOR", c.no_color});
  auto r = box.run({}, options);
  std::string file;
  for (const auto& entry : std::filesystem::directory_iterator(box.work())) {
    if (entry.path().filename().string().starts_with("proxy.log.")) file = read_file(entry.path());
  }
  ASSERT_FALSE(file.empty()) << r.err;
  if (c.coloured) {
    // The coloured console and file records differ only by the thread id, which the file leaves
    // out.
    EXPECT_NE(r.out.find("\x1b[32m INFO\x1b[0m ThreadId(01) \x1b[2mtarnwick:\x1b[0m Starting TARNWICK v0.1.0\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(file.find("\x1b[32m INFO\x1b[0m \x1b[2mtarnwick:\x1b[0m Starting TARNWICK v0.1.0\n"), std::string::npos)
        << file;
  } else {
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  }
}

// An empty NO_COLOR still gives colour; only the value 1 here turns it off.
INSTANTIATE_TEST_SUITE_P(NoColor, Colours,
                         ::testing::Values(ColourCase{"Unset", std::nullopt, true}, ColourCase{"Empty", "", true},
                                           ColourCase{"One", "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// logs/nested does not exist beforehand, so opening the file sink must create the folders.
TEST(LogFile, DailyFileInCreatedFoldersWithoutThreadIds) {
  Sandbox box;
  box.write("tarnwick.yaml", config_with("  level: info\n  file: logs/nested/proxy.log\n"));
  auto first = box.run({});
  auto second = box.run({});  // appends to the same day's file

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(box.work() / "logs/nested")) files.push_back(entry.path());
  ASSERT_FALSE(files.empty()) << first.err;
  // If the two runs straddle UTC midnight, sorting puts the earlier date first; that file's name
  // must end in the date of its first record.
  std::sort(files.begin(), files.end());
  auto lines = lines_of(read_file(files.front()));
  ASSERT_GE(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kFileLine)) << lines[0];
  EXPECT_EQ(files.front().filename().string(), "proxy.log." + m[1].str());
  EXPECT_EQ(m[2].str(), kStarting);
  ASSERT_TRUE(std::regex_match(lines[1], m, kFileLine)) << lines[1];
  EXPECT_EQ(m[2].str(), kLoaded);
  // On the same day, the second run appends its two records, giving four lines.
  if (files.size() == 1) {  // both runs on one UTC day
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[2].ends_with(std::string(" tarnwick: ") + std::string(kStarting)));
  }
}

// A regular file where the log folder should be makes the appender fail; this happens before any
// record, so stdout stays empty and the exit code is 1.
TEST(LogFile, FailureToOpenEndsStartup) {
  Sandbox box;
  box.write("blocker", "a file where the log folder should be");
  box.write("tarnwick.yaml", config_with("  level: info\n  file: blocker/proxy.log\n"));
  auto r = box.run({});
  EXPECT_TRUE(r.err.starts_with("initializing rolling file appender failed: ")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);
}

}  // namespace
}  // namespace tarnwick::e2e
