/*
 * Covers the file side of logging. LineQueue is a bounded, closable queue of lines tagged with a
 * day. FileWriter::start creates folders and opens the day's file, then appends pushed lines.
 * build_logger with a clock function drives the daily rollover. Files are named by the base path
 * plus the UTC date, and every check reads files only after the writer or logger scope has ended.
 */
#include "log/file_writer.hpp"

#include "log/setup.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

using namespace std::chrono;
using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;

// A fixed day gives known file names: lines tagged with it land in a file ending in .2026-03-01.
constexpr sys_days kDay = sys_days{2026y / March / 1};

TEST(LineQueue, DropsWhenFullAndKeepsOrder) {
  LineQueue queue(3);
  EXPECT_TRUE(queue.try_push({"a", kDay}));
  EXPECT_TRUE(queue.try_push({"b", kDay}));
  EXPECT_TRUE(queue.try_push({"c", kDay}));
  // With capacity 3 the fourth push is refused rather than blocking or replacing an older line.
  EXPECT_FALSE(queue.try_push({"d", kDay}));
  auto lines = queue.pop_all();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "a");
  EXPECT_EQ(lines[2].text, "c");
  // Taking the lines frees the room again.
  EXPECT_TRUE(queue.try_push({"e", kDay}));
  // After close, pushes fail but the line already queued can still be taken, and a second pop_all
  // finds nothing.
  queue.close();
  EXPECT_FALSE(queue.try_push({"f", kDay}));
  EXPECT_EQ(queue.pop_all().size(), 1u);
  EXPECT_TRUE(queue.pop_all().empty());
}

// The writer's capacity constant must be fillable to the brim, with exactly one more push refused.
TEST(LineQueue, HoldsTheFullCapacityOfTheWriter) {
  LineQueue queue(FileWriter::kQueueCapacity);
  for (std::size_t i = 0; i < FileWriter::kQueueCapacity; ++i) ASSERT_TRUE(queue.try_push({"x\n", kDay}));
  EXPECT_FALSE(queue.try_push({"x\n", kDay}));
}

TEST(FileWriter, CreatesFoldersAndAppendsToTheDaysFile) {
  TempDir dir;
  const auto base = (dir / "logs/deeper/proxy.log").string();
  // A file for the same day already exists, so the writer must append after its content rather
  // than replace it.
  dir.write("logs/deeper/proxy.log.2026-03-01", "earlier\n");
  {
    auto writer = FileWriter::start(base, kDay);
    ASSERT_TRUE(writer) << writer.error();
    EXPECT_TRUE((*writer)->push("one\n", kDay));
    EXPECT_TRUE((*writer)->push("two\n", kDay));
  }
  EXPECT_EQ(read_file(dir / "logs/deeper/proxy.log.2026-03-01"), "earlier\none\ntwo\n");
}

TEST(FileWriter, StartFailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file named blocker sits where a folder is needed, so creating folders fails and the
  // error names that path.
  dir.write("blocker", "a file where a folder should be");
  auto writer = FileWriter::start((dir / "blocker/proxy.log").string(), kDay);
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().find("blocker"), std::string::npos) << writer.error();
}

TEST(FileWriter, StartFailsWhenTheFileCannotBeOpened) {
  TempDir dir;
  // A folder bearing the day's file name makes opening the file fail, and the error must name it.
  std::filesystem::create_directories(dir / "proxy.log.2026-03-01");  // a folder by the file's name
  auto writer = FileWriter::start((dir / "proxy.log").string(), kDay);
  ASSERT_FALSE(writer);
  EXPECT_NE(writer.error().find("proxy.log.2026-03-01"), std::string::npos) << writer.error();
}

// The clock lambda reads now by reference, so assigning now between calls moves the logger's time.
TEST(FileOutput, RollsOverAtTheFirstRecordAfterUtcMidnight) {
  TempDir dir;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devnull, 0);
  // One microsecond before midnight UTC; the next record, at exactly midnight, must open the next
  // day's file.
  TimePoint now = kDay + 23h + 59min + 59s + 999999us;
  {
    auto logger = build_logger({.directive = "info", .file = (dir / "proxy.log").string(), .console_fd = devnull},
                               [&] { return now; });
    ASSERT_TRUE(logger) << logger.error();
    (*logger)->log(Level::Info, "tarnwick", "before midnight");
    now = kDay + days{1};
    (*logger)->log(Level::Info, "tarnwick", "after midnight");
    (*logger)->log(Level::Debug, "tarnwick", "filtered out");
    now = kDay + days{1} + 1h;
    (*logger)->log(Level::Warn, "tarnwick", "later");
  }
  ::close(devnull);
  // NO_COLOR may or may not be set where the tests run, so compare without colour codes.
  auto plain = [](std::string s) {
    // Removes each span from an escape byte through the next 'm', leaving the plain record text.
    for (auto at = s.find('\x1b'); at != std::string::npos; at = s.find('\x1b')) s.erase(at, s.find('m', at) - at + 1);
    return s;
  };
  EXPECT_EQ(plain(read_file(dir / "proxy.log.2026-03-01")),
            "2026-03-01T23:59:59.999999Z  INFO tarnwick: before midnight\n");
  EXPECT_EQ(plain(read_file(dir / "proxy.log.2026-03-02")),
            "2026-03-02T00:00:00.000000Z  INFO tarnwick: after midnight\n"
            "2026-03-02T01:00:00.000000Z  WARN tarnwick: later\n");
}

}  // namespace
}  // namespace tarnwick::log
