// The usage-only event taken out of a stream whose usage the proxy asked for:
// which lines are that event, and the bytes left for the client, whatever
// the cuts between the pieces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/relay.hpp"

namespace tarnwick::server {
namespace {

// Empty choices plus a usage object: the shape the filter drops.
const std::string kUsage =
    R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
// A content chunk with one choice, which must always reach the client.
const std::string kContent =
    R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"hi"}}]})";

TEST(UsageOnlyLine, IsADataFieldWithEmptyChoicesAndAUsageObject) {
  struct Case {
    std::string line;
    bool usage_only;
  };
  // A line counts only when it begins with lowercase "data:", optionally followed by spaces, and
  // then holds exactly one JSON object whose effective choices is an empty array and whose usage
  // is an object; escaped key names count, the last of duplicate keys decides, and trailing text,
  // null, arrays or a nested object do not count.
  const Case cases[] = {
      {"data: " + kUsage, true},
      {"data:" + kUsage, true},
      {"data:  " + kUsage, true},
      {R"(data: {"choices":[ ],"usage":{}})", true},
      {R"(data: {"\u0063hoices":[],"\u0075sage":{"prompt_tokens":0}})", true},
      {R"(data: {"choices":[{"index":0}],"choices":[],"usage":{}})", true},
      // What a client loop reads: passed on.
      {"data: " + kContent, false},
      {R"(data: {"choices":[{"index":0,"delta":{}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})", false},
      {R"(data: {"choices":[],"usage":{}},"x")", false},
      {R"(data: {"choices":[],"usage":null})", false},
      {R"(data: {"choices":[],"usage":[]})", false},
      {R"(data: {"usage":{"prompt_tokens":3,"completion_tokens":4}})", false},
      {R"(data: {"choices":{},"usage":{}})", false},
      {R"(data: {"choices":[],"choices":[1],"usage":{}})", false},
      {R"(data: {"data":{"choices":[],"usage":{}}})", false},
      {R"(data: [{"choices":[],"usage":{}}])", false},
      {"data: [DONE]", false},
      {"data", false},
      {"data: " + kUsage + " x", false},
      {"Data: " + kUsage, false},
      {"event: " + kUsage, false},
      {": " + kUsage, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_usage_only_line(c.line), c.usage_only) << c.line;
}

// The filter over `pieces`, its output and its release at the end joined.
std::string filtered(const std::vector<std::string>& pieces, std::size_t* largest_held = nullptr) {
  // A fresh filter per call, so no held bytes leak between cases.
  UsageEventFilter filter;
  std::string out;
  for (const auto& piece : pieces) {
    out += filter.feed(piece);
    // The held size is sampled after every piece, so the bound is checked at each point where data
    // waits.
    if (largest_held) *largest_held = std::max(*largest_held, filter.held_size());
  }
  // release() hands back anything still held, such as an unfinished line or an event that never
  // ended, so no bytes are lost at the end.
  return out + filter.release();
}

struct FilterCase {
  const char* name;
  std::string stream;
  std::string relayed;  // what the client gets
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

// event("[DONE]") gives "data: [DONE]\n\n", the line plus the blank line that ends the event.
std::string event(std::string_view data, std::string_view eol = "\n") {
  return "data: " + std::string(data) + std::string(eol) + std::string(eol);
}

std::vector<FilterCase> filter_cases() {
  const std::string content = event(kContent), usage = event(kUsage), done = event("[DONE]");
  const std::string crlf_content = event(kContent, "\r\n"), crlf_done = event("[DONE]", "\r\n");
  const std::string cr_content = event(kContent, "\r"), cr_done = event("[DONE]", "\r");
  // A usage line as long as the bound lets the filter hold, with its CRLF.
  const std::size_t longest = UsageEventFilter::kMaxHeld - 2;
  const std::string head = R"(data: {"choices":[],"usage":{},"pad":")";
  // longest is kMaxHeld - 2, and this line is head.size() + (longest - head.size() - 2) + 2 =
  // longest bytes, so with its CRLF it fills kMaxHeld exactly and can still be dropped.
  const std::string held_usage = head + std::string(longest - head.size() - 2, 'p') + "\"}";
  // One byte longer than held_usage, so with its CRLF it is kMaxHeld + 1 bytes; the filter cannot
  // hold it and passes it through, as TooLongToHold expects.
  const std::string long_usage = head + std::string(longest - head.size() - 1, 'p') + "\"}";
  // A usage line is dropped only when it is its event's sole field; "\r\r\n" is a CR line end
  // followed by a CRLF one, which forms the blank line, and events that also carry another field,
  // data line or comment are passed through whole.
  return {
      {"Lf", content + usage + done, content + done},
      {"CrLf", crlf_content + event(kUsage, "\r\n") + crlf_done, crlf_content + crlf_done},
      {"Cr", cr_content + event(kUsage, "\r") + cr_done, cr_content + cr_done},
      {"CrThenCrLf", content + "data: " + kUsage + "\r\r\n" + done, content + done},
      {"CrLfThenLf", content + "data: " + kUsage + "\r\n\n" + done, content + done},
      {"NoBlankAfterTheColon", content + "data:" + kUsage + "\n\n" + done, content + done},
      {"AtTheEnd", content + usage, content},
      {"EveryOne", usage + content + usage + usage + done, content + done},
      {"BlankLinesAround", "\n" + content + "\n" + usage + "\n\n" + done, "\n" + content + "\n" + "\n\n" + done},
      {"AfterAComment", ": ping\n\n" + content + ": note\n" + usage + done, ": ping\n\n" + content + ": note\n" + done},
      {"DoneStays", done, done},
      // Not the usage alone: passed on as it came.
      {"UsageInTheLastContentChunk",
       content +
           event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})") +
           done,
       content +
           event(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4}})") +
           done},
      {"AfterAnotherField", "id: 7\n" + usage + done, "id: 7\n" + usage + done},
      {"AfterAnotherDataLine", "data: x\n" + usage + done, "data: x\n" + usage + done},
      {"FollowedByAnotherDataLine", "data: " + kUsage + "\ndata: x\n\n" + done, "data: " + kUsage + "\ndata: x\n\n" + done},
      {"FollowedByAComment", "data: " + kUsage + "\n: c\n\n" + done, "data: " + kUsage + "\n: c\n\n" + done},
      {"EventNeverEnds", content + "data: " + kUsage + "\n", content + "data: " + kUsage + "\n"},
      {"LineNeverEnds", content + "data: " + kUsage, content + "data: " + kUsage},
      {"NotJson", "data: {\"choices\":[],\"usage\":{}\n\n" + done, "data: {\"choices\":[],\"usage\":{}\n\n" + done},
      {"LongestHeld", content + held_usage + "\r\n\r\n" + done, content + done},
      {"TooLongToHold", content + long_usage + "\r\n\r\n" + done, content + long_usage + "\r\n\r\n" + done},
  };
}

class UsageFilter : public ::testing::TestWithParam<FilterCase> {};

// The whole stream in one piece, with the held size never above the bound.
TEST_P(UsageFilter, LeavesTheSameBytesInOnePiece) {
  std::size_t largest = 0;
  EXPECT_EQ(filtered({GetParam().stream}, &largest), GetParam().relayed);
  EXPECT_LE(largest, UsageEventFilter::kMaxHeld);
}

TEST_P(UsageFilter, LeavesTheSameBytesWhereverTwoPiecesMeet) {
  const auto& c = GetParam();
  // Long lines: a cut every 997 bytes and around the line ends is enough.
  const std::size_t step = c.stream.size() > 4096 ? 997 : 1;
  std::vector<std::size_t> cuts;
  // Streams over 4096 bytes (the two long-usage cases) are cut every 997 bytes; shorter ones at
  // every offset.
  for (std::size_t at = 0; at <= c.stream.size(); at += step) cuts.push_back(at);
  // Adds cuts at each CR or LF and just after it, so long streams still get every line-end split,
  // including between a CR and its LF.
  for (std::size_t at = 0; (at = c.stream.find_first_of("\r\n", at)) != std::string::npos; ++at)
    cuts.insert(cuts.end(), {at, at + 1});
  for (std::size_t cut : cuts) {
    if (cut > c.stream.size()) continue;
    std::size_t largest = 0;
    // Stops at the first failing cut and names its offset.
    ASSERT_EQ(filtered({c.stream.substr(0, cut), c.stream.substr(cut)}, &largest), c.relayed) << "cut at " << cut;
    ASSERT_LE(largest, UsageEventFilter::kMaxHeld) << "cut at " << cut;
  }
}

TEST_P(UsageFilter, LeavesTheSameBytesByteByByte) {
  const auto& c = GetParam();
  std::vector<std::string> bytes;
  // One-character pieces, so every state of the filter meets a piece boundary.
  for (char b : c.stream) bytes.emplace_back(1, b);
  EXPECT_EQ(filtered(bytes), c.relayed);
}

// Test names come from FilterCase::name, which must therefore be a valid identifier.
INSTANTIATE_TEST_SUITE_P(Streams, UsageFilter, ::testing::ValuesIn(filter_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UsageFilter, HoldsAnUnfinishedLineAndPassesAPieceOfWholeEventsAsItIs) {
  UsageEventFilter filter;
  const std::string content = event(kContent);
  EXPECT_EQ(filter.feed(content + "data: {\"cho"), content);
  // "data: {\"cho" is 11 bytes: the unfinished line is held whole.
  EXPECT_EQ(filter.held_size(), 11u);
  // Once the line ends and is not usage-only, it is passed on at once.
  EXPECT_EQ(filter.feed("ices\":[{}]}\n"), "data: {\"choices\":[{}]}\n");
  EXPECT_EQ(filter.held_size(), 0u);
  // The usage line waits for the next line to tell whether its event ends.
  EXPECT_EQ(filter.feed("\ndata: " + kUsage + "\n"), "\n");
  // "data: " is 6 bytes and the line end 1, hence kUsage.size() + 7.
  EXPECT_EQ(filter.held_size(), kUsage.size() + 7);
  // The blank line ends the usage event, so it is dropped and nothing comes out.
  EXPECT_EQ(filter.feed("\n"), "");
  EXPECT_EQ(filter.held_size(), 0u);
  EXPECT_EQ(filter.feed(content), content);
  // Nothing is held after whole events, so release gives nothing.
  EXPECT_EQ(filter.release(), "");
}

}  // namespace
}  // namespace tarnwick::server
