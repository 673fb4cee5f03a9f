#include "text/escape.hpp"

#include <gtest/gtest.h>

namespace tarnwick::text {
namespace {

struct Case {
  std::string_view in;
  std::string_view controls;
  std::string_view quoted;
};

TEST(Text, EscapesControlsAndQuotes) {
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain text", "plain text", "\"plain text\""},
      {"a\r\nINFO forged", "a\\r\\nINFO forged", "\"a\\r\\nINFO forged\""},
      {"\x1b[31mred", "\\u{1b}[31mred", "\"\\u{1b}[31mred\""},
      {"tab\there\0z"sv, "tab\\there\\0z", "\"tab\\there\\0z\""},
      {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\""},
      {"C:\\cfg\\x \"q\"", "C:\\cfg\\x \"q\"", "\"C:\\\\cfg\\\\x \\\"q\\\"\""},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"nel\xc2\x85" "csi\xc2\x9b", "nel\\u{85}csi\\u{9b}", "\"nel\\u{85}csi\\u{9b}\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped_controls(out, c.in);
    EXPECT_EQ(out, c.controls) << c.in;
    EXPECT_EQ(debug_quoted(c.in), c.quoted) << c.in;
  }
}

TEST(Text, RecordEscapingAlsoCoversC1Controls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\xc2\x9b" "31m", "\\u{9b}31m"},
      {"a\xc2\x85" "b\xc2\x80", "a\\u{85}b\\u{80}"},
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // no-break space and a cut sequence stay as they are
  };
  for (const auto& [in, shown] : cases) {
    std::string out;
    append_escaped_controls(out, in);
    EXPECT_EQ(out, shown);
  }
}

}  // namespace
}  // namespace tarnwick::text
