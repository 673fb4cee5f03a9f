/*
 * Checks LogCapture at a debug directive. It keeps only the records that pass, storing level,
 * target and the message with its newline escaped, and its contains and messages lookups search
 * those escaped messages.
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include "log/log.hpp"

namespace tarnwick {
namespace {

TEST(LogCapture, KeepsLevelTargetAndEscapedMessage) {
  support::LogCapture capture("debug");
  log::warn("tarnwick::pipeline", "falling back: {}", "a\nb");
  log::trace("tarnwick::pipeline", "not shown");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "tarnwick::pipeline");
  EXPECT_EQ(records[0].message, "falling back: a\\nb");
  EXPECT_TRUE(capture.contains("falling back: a\\nb"));
  EXPECT_EQ(capture.messages(log::Level::Warn, "tarnwick::pipeline").size(), 1u);
}

}  // namespace
}  // namespace tarnwick
