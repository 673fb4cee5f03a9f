#include "e2e/sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>

namespace tarnwick::e2e {
namespace {

std::string error_line(std::string_view debug) { return "Error: " + std::string(debug) + "\n"; }

struct ErrorCase {
  std::string_view name;
  std::string_view config;  // written to tarnwick.yaml
  std::string_view err;
};

class StartupError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(StartupError, PrintsTheDebugFormAndExitsWithOne) {
  Sandbox box;
  box.write("tarnwick.yaml", std::string(GetParam().config));
  auto r = box.run({});
  EXPECT_EQ(r.err, error_line(GetParam().err));
  EXPECT_EQ(r.out, "");  // nothing is logged before logging is set up
  EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, StartupError,
    ::testing::Values(
        ErrorCase{"ParseOutOfRange", "image-pipeline:\n  jpeg-quality: 300\n",
                  "Parse(Error(\"invalid value: integer `300`, expected u8\"))"},
        ErrorCase{"JpegQuality", "image-pipeline:\n  jpeg-quality: 101\n",
                  "Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")"},
        ErrorCase{"FirstRuleOnly", "server:\n  bind: \"\"\nllm:\n  endpoint: \"\"\n",
                  "Validation(\"server.bind must not be empty\")"},
        ErrorCase{"Threshold", "routing:\n  confidence-threshold: 1.0001\n",
                  "Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")"},
        ErrorCase{"SecondDocument", "server:\n  bind: \"127.0.0.1:1\"\n---\nllm: {}\n",
                  "Parse(Error(\"deserializing from YAML containing more than one document is not supported\"))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupError, NotFoundNamesTheGivenPathOnly) {
  Sandbox box;
  auto r = box.run({});
  EXPECT_EQ(r.err, error_line("NotFound(\"Configuration file not found: tarnwick.yaml. Create one from "
                              "config/default.yaml\")"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.exit_code, 1);

  auto odd = box.run({"-c", "C:\\cfg\\x.yaml"});
  EXPECT_EQ(odd.err, error_line("NotFound(\"Configuration file not found: C:\\\\cfg\\\\x.yaml. Create one from "
                                "config/default.yaml\")"));
}

TEST(StartupError, UnreadableFilesAreFileRead) {
  Sandbox box;
  box.write("config/default.yaml", std::string(kNoServe));
  std::filesystem::create_directories(box.work() / "folder.yaml");
  box.write("latin1.yaml", "server:\n  bind: \"caf\xe9\"\n");

  // A folder at the given path is chosen although config/default.yaml exists.
  auto folder = box.run({"-c", "folder.yaml"});
  EXPECT_TRUE(folder.err.starts_with("Error: FileRead(")) << folder.err;
  EXPECT_TRUE(folder.err.ends_with(")\n")) << folder.err;
  EXPECT_EQ(folder.exit_code, 1);

  auto latin1 = box.run({"-c", "latin1.yaml"});
  EXPECT_TRUE(latin1.err.starts_with("Error: FileRead(")) << latin1.err;
  EXPECT_NE(latin1.err.find("\"stream did not contain valid UTF-8\""), std::string::npos) << latin1.err;
  EXPECT_EQ(latin1.exit_code, 1);
}

// A configuration through a pipe is read to its end, its own validation
// failure showing it was the one read; a FIFO nobody writes, or whose writer
// stays silent, fails after 5 s of silence.
struct PipedCase {
  std::string_view name;
  std::string_view script;  // run in the working directory, which holds mine.yaml and the FIFO pipe.yaml
  std::string_view err;
  bool waits_for_the_bound;
};

constexpr std::string_view kMine = "Validation(\"server.bind must not be empty\")";
constexpr std::string_view kSilent = "FileRead(IoError { kind: TimedOut, message: \"no data for 5 s\" })";

void PrintTo(const PipedCase& c, std::ostream* os) { *os << c.name; }

class PipedConfig : public ::testing::TestWithParam<PipedCase> {};

TEST_P(PipedConfig, IsReadToItsEndOrFailsWhenSilent) {
  const auto& c = GetParam();
  Sandbox box;
  box.write("mine.yaml", "server:\n  bind: \"\"\n");
  box.write("config/default.yaml", "llm:\n  endpoint: \"\"\n");
  ASSERT_EQ(::mkfifo((box.work() / "pipe.yaml").c_str(), 0600), 0);
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);  // at most about 5 s when right; a guard for a loaded machine
  const auto start = std::chrono::steady_clock::now();
  auto r = box.run_script(std::string(c.script), options);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.err, error_line(c.err));
  EXPECT_EQ(r.out, "");  // nothing is logged before logging is set up
  EXPECT_EQ(r.exit_code, 1);
  if (c.waits_for_the_bound) {
    EXPECT_GE(took, std::chrono::seconds(5));  // waited, not failed at once
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, PipedConfig,
    ::testing::Values(
        PipedCase{"Stdin", R"(cat mine.yaml | "$TARNWICK_BIN" -c /dev/stdin)", kMine, false},
        PipedCase{"ProcessSubstitution", R"("$TARNWICK_BIN" -c <(cat mine.yaml))", kMine, false},
        // Silent for a while, then writes: waited for.
        PipedCase{"LateWriter", R"((sleep 2; cat mine.yaml) | "$TARNWICK_BIN" -c /dev/stdin)", kMine, false},
        PipedCase{"StdinFromAFile", R"("$TARNWICK_BIN" -c /dev/stdin < mine.yaml)", kMine, false},
        PipedCase{"SymlinkToAFile", R"(ln -s mine.yaml link.yaml && "$TARNWICK_BIN" -c link.yaml)", kMine, false},
        PipedCase{"RelativePath", R"(mkdir sub && "$TARNWICK_BIN" -c sub/../mine.yaml)", kMine, false},
        PipedCase{"FifoWithoutAWriter", R"(exec "$TARNWICK_BIN" -c pipe.yaml)", kSilent, true},
        // A writing end is held open (by the process itself, on fd 3) and sends nothing.
        PipedCase{"FifoWithASilentWriter", R"(exec "$TARNWICK_BIN" -c pipe.yaml 3<>pipe.yaml)", kSilent, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Which of the three places is read, told apart by a distinct validation failure in each file.
struct PlaceCase {
  std::string_view name;
  bool at_path;
  bool at_default;
  bool at_xdg;
  bool at_home;
  bool xdg_set;
  std::string_view expected;  // message of the file that was read
};

constexpr std::string_view kAtPath = "server.bind must not be empty";
constexpr std::string_view kAtDefault = "llm.endpoint must not be empty";
constexpr std::string_view kAtXdg = "image_pipeline.max_dimension must be greater than 0";
constexpr std::string_view kAtHome = "image_pipeline.jpeg_quality must be between 1 and 100";

class Places : public ::testing::TestWithParam<PlaceCase> {};

TEST_P(Places, ReadsTheFirstPlaceThatExists) {
  const auto& c = GetParam();
  Sandbox box;
  if (c.at_path) box.write("mine.yaml", "server:\n  bind: \"\"\n");
  if (c.at_default) box.write("config/default.yaml", "llm:\n  endpoint: \"\"\n");
  if (c.at_xdg) box.write_outside("xdg/tarnwick/config.yaml", "image-pipeline:\n  max-dimension: 0\n");
  if (c.at_home) box.write_outside("home/.config/tarnwick/config.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  ProcessOptions options;
  if (!c.xdg_set) options.env.push_back({"XDG_CONFIG_HOME", std::nullopt});
  auto r = box.run({"--config", "mine.yaml"}, options);
  EXPECT_EQ(r.err, error_line("Validation(\"" + std::string(c.expected) + "\")"));
  EXPECT_EQ(r.exit_code, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Order, Places,
    ::testing::Values(PlaceCase{"GivenPathFirst", true, true, true, true, true, kAtPath},
                      PlaceCase{"ThenDefaultYaml", false, true, true, true, true, kAtDefault},
                      PlaceCase{"ThenXdgConfigHome", false, false, true, true, true, kAtXdg},
                      PlaceCase{"HomeWhenXdgUnset", false, false, true, true, false, kAtHome}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Places, XdgFolderWithoutTheFileIsNotFound) {
  Sandbox box;
  box.write_outside("home/.config/tarnwick/config.yaml", "image-pipeline:\n  jpeg-quality: 0\n");
  auto r = box.run({"-c", "mine.yaml"});  // XDG_CONFIG_HOME is set and has no file
  EXPECT_EQ(r.err, error_line("NotFound(\"Configuration file not found: mine.yaml. Create one from "
                              "config/default.yaml\")"));
}

}  // namespace
}  // namespace tarnwick::e2e
