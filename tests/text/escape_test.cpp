/*
 * Checks two escaping helpers side by side. append_escaped_controls appends text with control and
 * display-altering characters written as backslash escapes. debug_quoted applies the same escaping
 * inside double quotes and also escapes backslashes and quotes. Each table row gives one input
 * with both expected forms, and every failure message prints the raw input.
 */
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
  // Row four needs the sv literal so the view keeps its embedded zero byte. Backslashes and quotes
  // pass through append_escaped_controls unchanged and are escaped only by debug_quoted, as the
  // path row shows.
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
    // out starts empty on each pass, so the comparison sees only what this one call appended.
    append_escaped_controls(out, c.in);
    EXPECT_EQ(out, c.controls) << c.in;
    EXPECT_EQ(debug_quoted(c.in), c.quoted) << c.in;
  }
}

TEST(Text, RecordEscapingAlsoCoversC1Controls) {
  // Two-byte sequences in the control range come out as escaped code points, while a neighbouring
  // two-byte character and a lead byte cut off by the end are copied as they are.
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

// Characters that end a line in some viewers or reorder what follows them,
// and their neighbours, which stay as they are.
TEST(Text, LineSeparatorsAndDirectionControlsAreEscaped) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a\\u{2028}b\\u{2029}c"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u{202a}\\u{202b}\\u{202c}\\u{202d}\\u{202e}"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"model\xe2\x80\xae" "txt.exe", "model\\u{202e}txt.exe"},
      // U+2027, U+202F, U+2065, U+206A, an arrow and cut sequences stay.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x86\x92", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x86\x92"},
      {"x\xe2\x80", "x\xe2\x80"},
      {"\xe2\x80" "a", "\xe2\x80" "a"},
  };
  for (const auto& [in, shown] : cases) {
    std::string out;
    append_escaped_controls(out, in);
    EXPECT_EQ(out, shown);
    // debug_quoted must add only the surrounding quotes here, since none of these inputs holds a
    // backslash or a quote.
    EXPECT_EQ(debug_quoted(in), "\"" + std::string(shown) + "\"");
  }
}

}  // namespace
}  // namespace tarnwick::text
