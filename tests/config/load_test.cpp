/*
 * Tests how Config::load chooses a configuration file and how reading it fails. The Places fixture
 * gives each test an empty working directory and a HOME inside it, so the order of candidates is
 * staged with files: the given path, then config/default.yaml under the working directory, then
 * the user folder. FileKinds loads special paths (FIFOs, folders, links, devices, files at the
 * size bound) on a detached thread with a deadline, so a read that blocks fails instead of
 * hanging. Further tests cover the shipped default file, each validate rule, and validation inside
 * from_file.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first; binary mode writes the text byte for byte, so the sizes
// that sized asks for come out exact.
void write(const fs::path& p, std::string_view text) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test runs in a fresh temp dir as working directory, with HOME and
// XDG_CONFIG_HOME pointed inside it; all three are restored afterwards.
class Places : public testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns nullptr on failure; the home folder under the
  // temp dir exists only once a test writes below it, and XDG_CONFIG_HOME is unset so HOME decides
  // unless a test sets it.
  void SetUp() override {
    old_cwd_ = fs::current_path();
    save("HOME", old_home_);
    save("XDG_CONFIG_HOME", old_xdg_);
    char tmpl[] = "/tmp/tarnwick-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::current_path(dir_);
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Leaves the temp dir before removing it; the error_code overload keeps a failed removal from
  // throwing during teardown.
  void TearDown() override {
    fs::current_path(old_cwd_);
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_xdg_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The slot stays empty when the variable was unset, so restore unsets it again instead of
  // setting an empty value.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      ::setenv(name, slot->c_str(), 1);
    else
      ::unsetenv(name);
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::optional<std::string> old_home_, old_xdg_;
};

// Folds success and failure into one string, the level or "error: " plus the debug form, so each
// case compares a single expected text.
std::string level_of(const std::expected<Config, ConfigError>& c) {
  return c ? c->logging.level : "error: " + c.error().debug();
}

// The given path wins over the local default whether written relative to the working directory or
// absolute.
TEST_F(Places, GivenPathComesFirst) {
  write("given.yaml", "logging: {level: given}\n");
  write("config/default.yaml", "logging: {level: local}\n");
  EXPECT_EQ(level_of(Config::load("given.yaml")), "given");
  EXPECT_EQ(level_of(Config::load((dir_ / "given.yaml").string())), "given");
}

// The local default is taken before the user file; once chosen, its validation failure is returned
// rather than falling through to the user file. A confidence-threshold of 2 is outside 0.0 to 1.0.
TEST_F(Places, LocalDefaultIsUsedAndItsErrorsReported) {
  write("config/default.yaml", "logging: {level: local}\n");
  write("home/.config/tarnwick/config.yaml", "logging: {level: user}\n");
  EXPECT_EQ(level_of(Config::load("missing.yaml")), "local");
  write("config/default.yaml", "routing: {confidence-threshold: 2}\n");
  auto c = Config::load("missing.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().debug(), "Validation(\"routing.confidence_threshold must be between 0.0 and 1.0\")");
}

// With no local default the user folder is used: an absolute XDG_CONFIG_HOME replaces
// HOME/.config, and a relative one is passed over so HOME decides again.
TEST_F(Places, UserFolderFromXdgConfigHomeElseHome) {
  write("home/.config/tarnwick/config.yaml", "logging: {level: home}\n");
  write("xdg/tarnwick/config.yaml", "logging: {level: xdg}\n");
  EXPECT_EQ(level_of(Config::load("missing.yaml")), "home");
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  EXPECT_EQ(level_of(Config::load("missing.yaml")), "xdg");
  ::setenv("XDG_CONFIG_HOME", "xdg", 1);  // relative: ignored
  EXPECT_EQ(level_of(Config::load("missing.yaml")), "home");
}

// The given path is chosen because it exists, even as a folder, so the local default is never
// tried and the read error is returned with its OS code, display text and cause.
TEST_F(Places, FolderAtGivenPathIsChosenAndFailsAsFileRead) {
  fs::create_directories("given.yaml");
  write("config/default.yaml", "logging: {level: local}\n");
  auto c = Config::load("given.yaml");
  ASSERT_FALSE(c);
  ASSERT_TRUE(c.error().is<ConfigError::FileRead>());
  EXPECT_EQ(c.error().debug(), "FileRead(IoError { kind: IsADirectory, code: 21, message: \"Is a directory\" })");
  EXPECT_EQ(c.error().display(), "Failed to read configuration file: Is a directory (os error 21)");
  EXPECT_EQ(c.error().cause(), "Is a directory (os error 21)");
}

// Config::load on a thread of its own, so that a read that blocks or never ends
// fails the test at the deadline instead of hanging it. A FIFO reader still
// waiting then gets a writer that closes at once.
std::optional<std::string> load_within(const fs::path& path, std::chrono::seconds deadline) {
  // The promise is shared with the detached thread so it stays alive if this function returns at
  // the deadline first.
  auto done = std::make_shared<std::promise<std::string>>();
  auto result = done->get_future();
  std::thread([done, path] { done->set_value(level_of(Config::load(path.string()))); }).detach();
  if (result.wait_for(deadline) == std::future_status::ready) return result.get();
  // Opening a FIFO for writing without blocking succeeds only while a reader has it open; closing
  // at once gives that reader end of file. For other kinds of path the open fails or the
  // descriptor is closed unused.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd >= 0) ::close(fd);
  return std::nullopt;
}

// expected is either the level read from the file or the whole level_of error string.
struct FileKindCase {
  const char* name;
  std::function<fs::path()> make;  // the path to load, made in the test's working directory
  const char* expected;
};

// Lets gtest print a case by its name alone, since the std::function member has no readable form.
void PrintTo(const FileKindCase& c, std::ostream* os) { *os << c.name; }

class FileKinds : public Places, public testing::WithParamInterface<FileKindCase> {};

TEST_P(FileKinds, ReadToTheEndOrFailAsFileRead) {
  write("config/default.yaml", "logging: {level: local}\n");
  fs::path path = GetParam().make();
  // At most about 5 s when right; generous for a loaded machine.
  auto got = load_within(path, std::chrono::seconds(60));
  ASSERT_TRUE(got) << path << " was still being read after 60 s";
  EXPECT_EQ(*got, GetParam().expected);
}

// Expected level_of results for a read that gets no data within its bound and for input over
// kMaxConfigFileBytes; neither carries an OS error code.
constexpr const char* kSilent = "error: FileRead(IoError { kind: TimedOut, message: \"no data for 5 s\" })";
constexpr const char* kTooLarge =
    "error: FileRead(IoError { kind: FileTooLarge, message: \"file is larger than 16 MiB\" })";

// The file is exactly bytes long: the 25-byte prefix is padded with 'x' to bytes - 1 and a newline
// ends it, so one comment line fills the rest. A bytes below 26 would cut into the YAML.
fs::path sized(const char* name, std::size_t bytes) {
  // A valid configuration padded with a comment up to the size.
  std::string text = "logging: {level: sized}\n#";
  text.resize(bytes - 1, 'x');
  text += '\n';
  write(name, text);
  return name;
}

// Throws instead of asserting because it runs inside a case's make function, which must return a
// path.
fs::path fifo(const char* name) {
  if (::mkfifo(name, 0600) != 0) throw std::runtime_error("mkfifo failed");
  return name;
}

// A FIFO whose writer comes once the reader is there, sends `parts` with a
// pause before each, and closes.
fs::path fifo_written(const char* name, std::vector<std::string> parts, std::chrono::milliseconds pause) {
  // The FIFO exists before the test loads it; only the writer thread waits for the reader.
  fs::path path = fifo(name);
  // The working directory is the test's own; the thread holds the absolute path.
  std::thread([at = fs::absolute(path), parts = std::move(parts), pause] {
    // A reader that stops early makes the write fail with EPIPE, not end the test.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // The mask is per thread, so only this writer stops receiving SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    int fd = ::open(at.c_str(), O_WRONLY | O_CLOEXEC);  // blocks until the reader opens
    if (fd < 0) return;
    for (const std::string& part : parts) {
      std::this_thread::sleep_for(pause);
      // A short or failed write ends the loop, so a reader that has gone away does not keep the
      // thread writing.
      if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) break;
    }
    ::close(fd);
  }).detach();
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FileKinds,
    testing::Values(
        FileKindCase{"FifoWithAWriter",
                     [] { return fifo_written("pipe.yaml", {"logging: {level: piped}\n"}, {}); }, "piped"},
        // Silences shorter than the bound, each after a part, do not end the read.
        FileKindCase{"FifoWithASlowWriter",
                     [] {
                       // Three pauses of 1.5 s, each below the 5 s silence bound, add up to about
                       // 4.5 s.
                       return fifo_written("pipe.yaml", {"logging:", " {level: ", "slow}\n"},
                                           std::chrono::milliseconds(1500));
                     },
                     "slow"},
        FileKindCase{"FifoWithAWriterOverTheBound",
                     [] {
                       // kMaxConfigFileBytes fill bytes plus a newline is one byte over the bound,
                       // sent through a pipe that has no size to check before reading.
                       return fifo_written("pipe.yaml", {std::string(kMaxConfigFileBytes, '#'), "\n"}, {});
                     },
                     kTooLarge},
        FileKindCase{"FifoWithoutAWriter", [] { return fifo("pipe.yaml"); }, kSilent},
        FileKindCase{"Directory",
                     [] {
                       // The folder's name ends in .yaml, so only its kind makes the read fail
                       // with IsADirectory.
                       fs::create_directories("folder.yaml");
                       return fs::path("folder.yaml");
                     },
                     "error: FileRead(IoError { kind: IsADirectory, code: 21, message: \"Is a directory\" })"},
        FileKindCase{"SymlinkToAFile",
                     [] {
                       // The relative link target resolves beside the link, inside the working
                       // directory.
                       write("real.yaml", "logging: {level: linked}\n");
                       fs::create_symlink("real.yaml", "link.yaml");
                       return fs::path("link.yaml");
                     },
                     "linked"},
        FileKindCase{"DevZero", [] { return fs::path("/dev/zero"); }, kTooLarge},
        FileKindCase{"DevNull", [] { return fs::path("/dev/null"); }, "info"},  // empty: every default
        FileKindCase{"JustOverTheBound", [] { return sized("big.yaml", kMaxConfigFileBytes + 1); }, kTooLarge},
        FileKindCase{"AtTheBound", [] { return sized("big.yaml", kMaxConfigFileBytes); }, "sized"}),
    [](const auto& info) { return std::string(info.param.name); });

// XDG_CONFIG_HOME names an absent folder, so no candidate exists and the error names the given
// path only, with no cause. With both variables unset there is no user folder at all, and load
// still fails.
TEST_F(Places, NoPlaceGivesNotFoundNamingTheGivenPathOnly) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  auto c = Config::load("other.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "Configuration file not found: other.yaml. Create one from config/default.yaml");
  EXPECT_EQ(c.error().debug(),
            "NotFound(\"Configuration file not found: other.yaml. Create one from config/default.yaml\")");
  EXPECT_EQ(c.error().cause(), std::nullopt);
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(user_config_dir(), std::nullopt);
  EXPECT_FALSE(Config::load("other.yaml"));
}

// Bytes that are not UTF-8 fail while reading, as FileRead with kind InvalidData and no OS code,
// before any YAML parsing.
TEST_F(Places, InvalidUtf8IsFileReadNotParse) {
  write("bad.yaml", "logging: {level: \"\xff\xfe\"}\n");
  auto c = Config::load("bad.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().debug(),
            "FileRead(IoError { kind: InvalidData, message: \"stream did not contain valid UTF-8\" })");
  EXPECT_EQ(c.error().display(), "Failed to read configuration file: stream did not contain valid UTF-8");
}

// 300 does not fit the u8 field, so mapping fails; the Parse error carries the reader's message
// and, unlike a syntax error, no position.
TEST_F(Places, MappingFailureIsParseWithTheReaderError) {
  write("t.yaml", "image-pipeline:\n  jpeg-quality: 300\n");
  auto c = Config::load("t.yaml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().debug(), "Parse(Error(\"invalid value: integer `300`, expected u8\"))");
  EXPECT_EQ(c.error().display(), "Failed to parse configuration: invalid value: integer `300`, expected u8");
  EXPECT_EQ(c.error().cause(), "invalid value: integer `300`, expected u8");
}

// TARNWICK_SOURCE_DIR locates the shipped default.yaml, which must read and validate to exactly
// Config{}, keeping the file and the in-code defaults equal.
TEST(DefaultFile, GivesExactlyTheSectionDefaults) {
  auto c = Config::from_file(fs::path(TARNWICK_SOURCE_DIR) / "config" / "default.yaml");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(*c, Config{});
}

struct Rule {
  const char* name;
  std::function<void(Config&)> change;
  const char* message;  // nullptr: passes
};

class Validate : public testing::TestWithParam<Rule> {};

// The rules run in a fixed order and the first failing one is reported; EmptyBindAndEndpoint
// breaks two and expects the bind message.
TEST_P(Validate, FirstFailingRuleGivesItsMessage) {
  Config c;
  GetParam().change(c);
  auto r = c.validate();
  if (!GetParam().message) {
    EXPECT_TRUE(r) << r.error().debug();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), std::string("Validation(\"") + GetParam().message + "\")");
  EXPECT_EQ(r.error().display(), std::string("Invalid configuration: ") + GetParam().message);
}

// Bounds are inclusive: thresholds 0, -0 and 1 pass, as do quality 1 and 100 and dimension 1. NaN
// fails the threshold range, and a blank bind passes because only emptiness is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(
        Rule{"Defaults", [](Config&) {}, nullptr},
        Rule{"EmptyBindAndEndpoint",
             [](Config& c) {
               c.server.bind.clear();
               c.llm.endpoint.clear();
             },
             "server.bind must not be empty"},
        Rule{"BlankBindPasses", [](Config& c) { c.server.bind = "   "; }, nullptr},
        Rule{"EmptyEndpoint", [](Config& c) { c.llm.endpoint.clear(); }, "llm.endpoint must not be empty"},
        Rule{"ThresholdOne", [](Config& c) { c.routing.confidence_threshold = 1.0f; }, nullptr},
        Rule{"ThresholdZero", [](Config& c) { c.routing.confidence_threshold = 0.0f; }, nullptr},
        Rule{"ThresholdNegativeZero", [](Config& c) { c.routing.confidence_threshold = -0.0f; }, nullptr},
        Rule{"ThresholdAboveOne", [](Config& c) { c.routing.confidence_threshold = 1.0001f; },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"ThresholdNegative", [](Config& c) { c.routing.confidence_threshold = -0.1f; },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"ThresholdNan", [](Config& c) { c.routing.confidence_threshold = NAN; },
             "routing.confidence_threshold must be between 0.0 and 1.0"},
        Rule{"MaxDimensionZero", [](Config& c) { c.image_pipeline.max_dimension = 0; },
             "image_pipeline.max_dimension must be greater than 0"},
        Rule{"MaxDimensionOne", [](Config& c) { c.image_pipeline.max_dimension = 1; }, nullptr},
        Rule{"JpegQuality100", [](Config& c) { c.image_pipeline.jpeg_quality = 100; }, nullptr},
        Rule{"JpegQuality1", [](Config& c) { c.image_pipeline.jpeg_quality = 1; }, nullptr},
        Rule{"JpegQuality101", [](Config& c) { c.image_pipeline.jpeg_quality = 101; },
             "image_pipeline.jpeg_quality must be between 1 and 100"},
        Rule{"JpegQuality0", [](Config& c) { c.image_pipeline.jpeg_quality = 0; },
             "image_pipeline.jpeg_quality must be between 1 and 100"}),
    [](const auto& info) { return info.param.name; });

// Validation runs after mapping: an empty bind value maps to empty text and 255 fits the u8 field,
// yet both are then rejected by validate.
TEST(FromFile, ValidatesAfterMapping) {
  char tmpl[] = "/tmp/tarnwick-config-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path p = fs::path(tmpl) / "c.yaml";
  write(p, "server:\n  bind:\n");
  auto c = Config::from_file(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().debug(), "Validation(\"server.bind must not be empty\")");
  write(p, "image-pipeline: {jpeg-quality: 255}\n");
  c = Config::from_file(p);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().debug(), "Validation(\"image_pipeline.jpeg_quality must be between 1 and 100\")");
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace tarnwick::config
