/*
 * Drives Logger through CaptureSink outputs that store each finished line. It checks that one
 * record reaches every output in that output's layout, and that arguments are escaped so a record
 * stays one line. It also checks that rejected records cost nothing: Counted counts formatter
 * calls to prove they never run. Tests using install and the free functions call shutdown so no
 * global logger is left behind.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

using namespace std::chrono;

constexpr TimePoint kAt = sys_days{2026y / March / 1} + 14h + 5min + 9s + 123456us;

struct Captured {
  std::vector<std::string> lines;
};

// Lines go into a Captured owned by the test, which must outlive the sink since only a reference
// is kept.
class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(Captured& into) : into_(into) {}
  void write(std::string line, TimePoint) override { into_.lines.push_back(std::move(line)); }

 private:
  Captured& into_;
};

// Counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace
}  // namespace tarnwick::log

// Formats as the text "counted" and bumps the int behind the pointer, so a test can read how often
// formatting ran.
template <>
struct fmt::formatter<tarnwick::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const tarnwick::log::Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace tarnwick::log {
namespace {

// Two plain-text outputs and a fixed clock: the first (console) layout shows the thread id, the
// second (file) does not.
std::unique_ptr<Logger> capturing(std::string_view directive, Captured& console, Captured& file) {
  std::vector<Output> outputs;
  outputs.push_back({{.ansi = false, .thread_id = true}, std::make_unique<CaptureSink>(console)});
  outputs.push_back({{.ansi = false, .thread_id = false}, std::make_unique<CaptureSink>(file)});
  return std::make_unique<Logger>(Filter::from_directive(directive), std::move(outputs), [] { return kAt; });
}

TEST(Logger, WritesEachOutputInItsLayout) {
  Captured console, file;
  auto logger = capturing("info", console, file);
  logger->log(Level::Info, "tarnwick", "Configuration loaded from: {}", "tarnwick.yaml");
  ASSERT_EQ(console.lines.size(), 1u);
  ASSERT_EQ(file.lines.size(), 1u);
  EXPECT_EQ(file.lines[0], "2026-03-01T14:05:09.123456Z  INFO tarnwick: Configuration loaded from: tarnwick.yaml\n");
  // The console line depends on the calling thread's number, so the expected text rebuilds it with
  // the same two-digit padding.
  EXPECT_EQ(console.lines[0], fmt::format("2026-03-01T14:05:09.123456Z  INFO ThreadId({:02}) tarnwick: "
                                          "Configuration loaded from: tarnwick.yaml\n",
                                          current_thread_number()));
}

TEST(Logger, EscapesControlCharactersSoARecordStaysOneLine) {
  struct Case {
    std::string_view arg;
    std::string_view shown;
  };
  const Case cases[] = {
      {"gpt-4\r\n2026-03-01T00:00:00.000000Z ERROR tarnwick: forged",
       "gpt-4\\r\\n2026-03-01T00:00:00.000000Z ERROR tarnwick: forged"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"\xc2\x9b" "31m", "\\u{9b}31m"},
      {"tab\tand\x7f", "tab\\tand\\u{7f}"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xc2\xa0ok", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xc2\xa0ok"},
  };
  for (const auto& c : cases) {
    Captured console, file;
    auto logger = capturing("info", console, file);
    logger->log(Level::Info, "tarnwick::server", "model={}", c.arg);
    ASSERT_EQ(file.lines.size(), 1u);
    EXPECT_EQ(file.lines[0], fmt::format("2026-03-01T14:05:09.123456Z  INFO tarnwick::server: model={}\n", c.shown));
  }
}

TEST(Logger, RejectedRecordsAreNeverFormatted) {
  Captured console, file;
  // With tarnwick=info, "other" has no matching item and Debug for tarnwick is below the level, so
  // neither call formats.
  install(capturing("tarnwick=info", console, file));
  int formats = 0;
  info("other", "{}", Counted{&formats});
  debug("tarnwick", "{}", Counted{&formats});
  // The increment sits in an argument, so formats staying zero proves TW_LOG does not evaluate
  // arguments of a rejected record.
  TW_LOG(Level::Debug, "tarnwick", "{}", (++formats, 0));  // arguments not even evaluated
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(console.lines.empty());

  warn("tarnwick::pipeline", "{}", Counted{&formats});
  TW_LOG(Level::Error, "tarnwick", "n={}", 7);
  // Only the warn call formats Counted; the Error record formats a plain int, leaving the count at
  // one.
  EXPECT_EQ(formats, 1);
  ASSERT_EQ(file.lines.size(), 2u);
  EXPECT_EQ(file.lines[0], "2026-03-01T14:05:09.123456Z  WARN tarnwick::pipeline: counted\n");
  EXPECT_EQ(file.lines[1], "2026-03-01T14:05:09.123456Z ERROR tarnwick: n=7\n");
  // Clears the global logger so later tests start without it.
  shutdown();
}

// After shutdown, logger_for gives nullptr for any level and the error call never formats its
// argument.
TEST(Logger, NothingIsWrittenWithoutAnInstalledLogger) {
  shutdown();
  int formats = 0;
  error("tarnwick", "{}", Counted{&formats});
  EXPECT_EQ(logger_for(Level::Error, "tarnwick"), nullptr);
  EXPECT_EQ(formats, 0);
}

}  // namespace
}  // namespace tarnwick::log
