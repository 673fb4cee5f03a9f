#include "log/text.hpp"

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

struct Case {
  std::string_view in;
  std::string_view controls;
  std::string_view quoted;
};

TEST(Text, EscapesControlsAndQuotes) {
  using namespace std::string_view_literals;
  // The sv literal keeps the embedded NUL, which a plain C string would end at, so \0 appears in
  // both outputs.
  const Case cases[] = {
      {"plain text", "plain text", "\"plain text\""},
      {"a\r\nINFO forged", "a\\r\\nINFO forged", "\"a\\r\\nINFO forged\""},
      {"\x1b[31mred", "\\u{1b}[31mred", "\"\\u{1b}[31mred\""},
      {"tab\there\0z"sv, "tab\\there\\0z", "\"tab\\there\\0z\""},
      {"del\x7f", "del\\u{7f}", "\"del\\u{7f}\""},
      {"C:\\cfg\\x \"q\"", "C:\\cfg\\x \"q\"", "\"C:\\\\cfg\\\\x \\\"q\\\"\""},
      {"caf\xc3\xa9", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_escaped_controls(out, c.in);
    EXPECT_EQ(out, c.controls) << c.in;
    EXPECT_EQ(debug_quoted(c.in), c.quoted) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::log
