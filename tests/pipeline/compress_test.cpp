/*
 * Pins down truncate_output, which keeps the first limit lines of a text behind a header naming
 * the full line count, and compress_context, which applies that rule to user messages only.
 * TruncateCase runs the line rule on raw strings. A trailing line feed adds no line, and CRLF is
 * one line end. A cut text comes out with LF endings, while text within the limit comes back byte
 * for byte. CompressCase checks that other roles pass unchanged, that text-only parts are joined
 * and cut as one text, and that image parts keep the message's parts.
 */
#include "pipeline/compress.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/helpers.hpp"

namespace tarnwick::pipeline {
namespace {

using test::PrintTo;

using api_types::ChatMessage;
using api_types::MessageContent;
using api_types::Role;
using namespace test;

// limit is 64-bit unsigned so that UINT64_MAX can be passed as a limit far beyond any count.
struct TruncateCase {
  const char* name;
  std::string text;
  std::uint64_t limit;
  std::string expected;
};

class TruncateOutput : public ::testing::TestWithParam<TruncateCase> {};

// The result is compared as whole bytes, so header spacing, the kept line endings and any trailing
// feed all count.
TEST_P(TruncateOutput, CutsByTheLineRule) {
  const auto& c = GetParam();
  EXPECT_EQ(truncate_output(c.text, c.limit), c.expected);
}

// The header names the total line count first and the kept count second, then ends with a line
// feed. For 21 lines with limit 20 it reads "21 lines -> showing first 20".
const std::string header_21 = "[Output truncated: 21 lines -> showing first 20]\n";

// A lone "\n" is one empty line, so limit 0 cuts it to the header alone. The text "a\nb" with
// limit 1 counts 2 lines and gives the header plus "a\n": each kept line gets a feed, the last one
// included. In "a\r\r\nb\nc" only the CR right before the LF is stripped, so the first line is
// "a\r". A CR with no LF after it never ends a line, so "a\r" is one line. Text within the limit
// keeps its CRLF untouched.
INSTANTIATE_TEST_SUITE_P(
    Lines, TruncateOutput,
    ::testing::Values(
        TruncateCase{"Empty", "", 20, ""},
        TruncateCase{"EmptyWithZeroLimit", "", 0, ""},
        TruncateCase{"OneFeedIsOneLine", "\n", 1, "\n"},
        TruncateCase{"OneFeedOverZero", "\n", 0, "[Output truncated: 1 lines -> showing first 0]\n"},
        TruncateCase{"TrailingFeedAddsNoLine", "a\nb\n", 2, "a\nb\n"},
        TruncateCase{"NoTrailingFeedCountsLastLine", "a\nb", 1,
                     "[Output truncated: 2 lines -> showing first 1]\na\n"},
        TruncateCase{"EmptyMiddleLineCounts", "a\n\nb", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\n\n"},
        TruncateCase{"ZeroLimitGivesHeaderOnly", "x\ny\nz", 0,
                     "[Output truncated: 3 lines -> showing first 0]\n"},
        TruncateCase{"ExactCopyKeepsCrLf", "a\r\nb\r\n", 2, "a\r\nb\r\n"},
        TruncateCase{"CrLfIsOneLineEnd", "a\r\nb\r\nc", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\nb\n"},
        TruncateCase{"OnlyOneCrStripped", "a\r\r\nb\nc", 2,
                     "[Output truncated: 3 lines -> showing first 2]\na\r\nb\n"},
        TruncateCase{"LoneCrStaysInLine", "a\rb\nc\nd", 1,
                     "[Output truncated: 3 lines -> showing first 1]\na\rb\n"},
        TruncateCase{"CrAtEndIsNoLineEnd", "a\r", 0,
                     "[Output truncated: 1 lines -> showing first 0]\n"},
        TruncateCase{"TwentyLinesUnchanged", numbered_lines(20, "\n"), 20, numbered_lines(20, "\n")},
        TruncateCase{"TwentyOneLinesCut", numbered_lines(21, "\n"), 20, header_21 + numbered_lines(20, "\n")},
        TruncateCase{"TwentyOneWithoutLastFeed", numbered_lines(20, "\n") + "line 21",
                     20, header_21 + numbered_lines(20, "\n")},
        TruncateCase{"CrLfLinesComeOutWithLf", numbered_lines(25, "\r\n"), 20,
                     "[Output truncated: 25 lines -> showing first 20]\n" + numbered_lines(20, "\n")},
        TruncateCase{"LimitBeyondCount", "a\nb", UINT64_MAX, "a\nb"},
        // Multi-byte characters next to every cut stay whole.
        TruncateCase{"Utf8AroundCuts", "h\xC3\xA9\r\n\xE2\x82\xAC\n\xF0\x9F\x98\x80x\n\xE4\xB8\xAD", 2,
                     "[Output truncated: 4 lines -> showing first 2]\nh\xC3\xA9\n\xE2\x82\xAC\n"},
        TruncateCase{"Utf8ExactCopy", "\xF0\x9F\x98\x80\n\xC3\xA9", 2, "\xF0\x9F\x98\x80\n\xC3\xA9"}),
    [](const auto& info) { return std::string(info.param.name); });

// limit is passed on to truncate_output for every user text, so it uses the same line rule and
// header as the cases above.
struct CompressCase {
  const char* name;
  std::uint64_t limit;
  std::vector<ChatMessage> input;
  std::vector<ChatMessage> expected;
};

class CompressContext : public ::testing::TestWithParam<CompressCase> {};

// The expected messages are compared field by field, so a rebuilt user message must keep
// everything except its content.
TEST_P(CompressContext, RebuildsUserMessagesOnly) {
  const auto& c = GetParam();
  EXPECT_EQ(compress_context(c.input, c.limit), c.expected);
}

// Sets name, tool_call_id and tool_calls on a user message. Expected and input are built by the
// same helper, so any field lost while the content is rebuilt fails the equality.
ChatMessage user_with_extras(MessageContent content) {
  ChatMessage m = message(Role::User, std::move(content));
  m.name = "alice";
  m.tool_call_id = "call-1";
  m.tool_calls = std::vector<api_types::ToolCall>{{"call-1", "function", {"ls", "{\"a\":1}"}}};
  return m;
}

// The Developer role is not cut either, even at limit 0. An empty parts list becomes an empty
// plain text rather than staying as parts. In OrderKept, limit 1 cuts only "u\nu" to its header
// plus "u\n". The one-line "v" stays as it is, and the system and assistant texts keep both lines.
// "look" and "here" are joined with a line feed into "look\nhere", which at limit 20 is not cut.
INSTANTIATE_TEST_SUITE_P(
    Messages, CompressContext,
    ::testing::Values(
        CompressCase{"EmptyList", 20, {}, {}},
        CompressCase{"ShortUserUnchanged", 20, {message(Role::User, {"hello\nworld\n"})},
                     {message(Role::User, {"hello\nworld\n"})}},
        CompressCase{"LongUserCut", 20, {message(Role::User, {numbered_lines(21, "\n")})},
                     {message(Role::User, {header_21 + numbered_lines(20, "\n")})}},
        CompressCase{"OtherLimit", 5, {message(Role::User, {numbered_lines(6, "\n")})},
                     {message(Role::User, {"[Output truncated: 6 lines -> showing first 5]\n" +
                                           numbered_lines(5, "\n")})}},
        CompressCase{"OtherRolesPassWhole",
                     20,
                     {message(Role::System, {numbered_lines(500, "\n")}),
                      message(Role::Assistant, {numbered_lines(500, "\n")}),
                      message(Role::Tool, parts({text_part(numbered_lines(500, "\n")), image_part("x.png")}))},
                     {message(Role::System, {numbered_lines(500, "\n")}),
                      message(Role::Assistant, {numbered_lines(500, "\n")}),
                      message(Role::Tool, parts({text_part(numbered_lines(500, "\n")), image_part("x.png")}))}},
        CompressCase{"TextPartsBecomePlainText", 20,
                     {message(Role::User, parts({text_part("look"), text_part("here")}))},
                     {message(Role::User, {"look\nhere"})}},
        // An image keeps the parts in order; each text part is cut on its own.
        CompressCase{"ImageKeepsThePartsAndCutsEachText", 1,
                     {message(Role::User, parts({text_part("look\nat"), image_part("a.png"), text_part("here"),
                                                 image_part("b.png"), text_part("x\ny\nz")}))},
                     {message(Role::User, parts({text_part("[Output truncated: 2 lines -> showing first 1]\nlook\n"),
                                                 image_part("a.png"), text_part("here"), image_part("b.png"),
                                                 text_part("[Output truncated: 3 lines -> showing first 1]\nx\n")}))}},
        CompressCase{"ImageAloneStaysAsItIs", 0, {user_with_extras(parts({image_part("a.png")}))},
                     {user_with_extras(parts({image_part("a.png")}))}},
        // No content at all is not an empty text: such a message stays as it came, even at limit 0.
        CompressCase{"NullOrAbsentContentStaysAsItIs", 0,
                     {user_with_extras(MessageContent{MessageContent::Null{}}),
                      user_with_extras(MessageContent{MessageContent::Absent{}}),
                      message(Role::Developer, {numbered_lines(30, "\n")})},
                     {user_with_extras(MessageContent{MessageContent::Null{}}),
                      user_with_extras(MessageContent{MessageContent::Absent{}}),
                      message(Role::Developer, {numbered_lines(30, "\n")})}},
        CompressCase{"EmptyPartsBecomeEmptyText", 20, {message(Role::User, parts({}))},
                     {message(Role::User, {""})}},
        CompressCase{"PartsJoinedThenCut", 1,
                     {message(Role::User, parts({text_part("a"), text_part("b")}))},
                     {message(Role::User, {"[Output truncated: 2 lines -> showing first 1]\na\n"})}},
        CompressCase{"UserKeepsNameAndToolFields", 20, {user_with_extras(parts({text_part("x")}))},
                     {user_with_extras({"x"})}},
        CompressCase{"OrderKept",
                     1,
                     {message(Role::System, {"s\ns"}), message(Role::User, {"u\nu"}),
                      message(Role::Assistant, {"a\na"}), message(Role::User, {"v"})},
                     {message(Role::System, {"s\ns"}),
                      message(Role::User, {"[Output truncated: 2 lines -> showing first 1]\nu\n"}),
                      message(Role::Assistant, {"a\na"}), message(Role::User, {"v"})}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::pipeline
