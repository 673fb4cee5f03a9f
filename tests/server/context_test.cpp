#include "server/context.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_types/helpers.hpp"
#include "pipeline/helpers.hpp"

namespace tarnwick::server {
namespace {

using api_types::ChatMessage;
using api_types::Role;
using pipeline::test::image_part;
using pipeline::test::message;
using pipeline::test::parts;
using pipeline::test::text_part;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ChatMessage msg(Role role, std::string text) { return message(role, {std::move(text)}); }
ChatMessage sys(std::string text) { return msg(Role::System, std::move(text)); }
ChatMessage usr(std::string text) { return msg(Role::User, std::move(text)); }
ChatMessage bot(std::string text) { return msg(Role::Assistant, std::move(text)); }
ChatMessage tool(std::string text) { return msg(Role::Tool, std::move(text)); }
ChatMessage dev(std::string text) { return msg(Role::Developer, std::move(text)); }
// A tool round trip's assistant message: tool calls, "content": null.
ChatMessage calling() { return message(Role::Assistant, api_types::MessageContent{api_types::MessageContent::Null{}}); }

// Each message as role initial and text, so a mismatch reads plainly.
std::vector<std::string> describe(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    static constexpr const char* kInitials[] = {"S", "U", "A", "T", "D"};
    const char* role = kInitials[static_cast<std::size_t>(m.role)];
    const bool no_content = api_types::has_no_content(m.content);
    out.push_back(std::string(role) + ":" + (no_content ? "<none>" : api_types::text(m.content)));
  }
  return out;
}

TEST(ContextLimit, ThreeQuartersWithoutOverflow) {
  const std::uint64_t cases[][2] = {
      {8192, 6144}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {7, 5},
      // (m * 3) / 4 would wrap here; the split form keeps the exact value.
      {kMax, kMax / 4 * 3 + 2},
      {kMax - 1, (kMax - 1) / 4 * 3 + 1},
  };
  for (const auto& [m, limit] : cases) EXPECT_EQ(local_context_limit(m), limit) << m;
}

struct FitCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::uint64_t limit;
  std::vector<std::string> expected;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitContext : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitContext, KeepsSystemMessagesAndTheNewestStretchFromAUserMessage) {
  const FitCase& c = GetParam();
  const auto before = describe(c.messages);
  EXPECT_EQ(describe(fit_context(c.messages, c.limit)), c.expected);
  EXPECT_EQ(describe(c.messages), before) << "the input is left as it was";
}

// With limit L the budget is 4 * L bytes; each non-system message costs its text + 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitContext,
    ::testing::Values(
        FitCase{"Empty", {}, 6144, {}},
        FitCase{"SystemOnlyAnySize", {sys(std::string(100000, 's')), sys("b")}, 1, {"S:" + std::string(100000, 's'), "S:b"}},
        FitCase{"ExactBudgetFits", {usr(std::string(24376, 'x'))}, 6144, {"U:" + std::string(24376, 'x')}},
        FitCase{"OneByteOverIsDropped", {usr(std::string(24377, 'x'))}, 6144, {}},
        FitCase{"ZeroLimitKeepsSystemAlone", {sys("rules"), usr("hi")}, 0, {"S:rules"}},
        // 4 * 100 = 400 bytes, all of it taken by the system text.
        FitCase{"SystemFillsTheBudget", {sys(std::string(400, 's')), usr("")}, 100, {"S:" + std::string(400, 's')}},
        FitCase{"SystemMovesToTheFront", {sys("A"), usr("1"), sys("B"), usr("2")}, 6144, {"S:A", "S:B", "U:1", "U:2"}},
        // budget 1000: user 3 costs 210, assistant 2 overflows, user 1 would fit but the walk has ended.
        FitCase{"LargeMessageStopsTheWalk", {usr("aaaaaaaaaa"), bot(std::string(1000, 'b')), usr("cccccccccc")}, 250,
                {"U:cccccccccc"}},
        // budget 800: user 3 (210) and assistant 2 (400) fit, user 1 (500) does not.
        FitCase{"StretchStartsAtAUserMessage", {usr(std::string(300, 'a')), bot(std::string(200, 'b')), usr("cccccccccc")},
                200, {"U:cccccccccc"}},
        FitCase{"NoUserMessageKeptEmptiesTheStretch",
                {sys("S"), usr(std::string(5000, 'u')), bot("answer"), tool("output")}, 250, {"S:S"}},
        // Cost = total so far exactly equal to the budget stays: 2 * (100 + 200) = 600 = 4 * 150.
        FitCase{"RunningTotalEqualToBudgetStays", {usr(std::string(100, 'a')), bot(std::string(100, 'b'))}, 150,
                {"U:" + std::string(100, 'a'), "A:" + std::string(100, 'b')}},
        // The system text is subtracted from the budget: 800 - 300 = 500 leaves room for one message of 100.
        FitCase{"SystemTextShrinksTheBudget",
                {sys(std::string(300, 's')), usr(std::string(100, 'a')), usr(std::string(100, 'b'))}, 200,
                {"S:" + std::string(300, 's'), "U:" + std::string(100, 'b')}},
        // Developer messages are kept and counted as system messages are.
        FitCase{"DeveloperMovesToTheFront", {dev("A"), usr("1"), sys("B"), dev("C"), usr("2")}, 6144,
                {"D:A", "S:B", "D:C", "U:1", "U:2"}},
        FitCase{"DeveloperAnySizeIsKept", {dev(std::string(100000, 'd')), usr("hi")}, 1, {"D:" + std::string(100000, 'd')}},
        // 800 - 300 (developer text) = 500: room for one message of 100 + 200 only.
        FitCase{"DeveloperTextShrinksTheBudget",
                {dev(std::string(300, 'd')), usr(std::string(100, 'a')), usr(std::string(100, 'b'))}, 200,
                {"D:" + std::string(300, 'd'), "U:" + std::string(100, 'b')}},
        // A message without content costs the overhead alone: 210 + 200 + 10 + 200 = 620 <= 4 * 155.
        FitCase{"NullContentCostsTheOverhead", {usr("aaaaaaaaaa"), calling(), tool("bbbbbbbbbb")}, 155,
                {"U:aaaaaaaaaa", "A:<none>", "T:bbbbbbbbbb"}},
        FitCase{"NullContentOverTheBudgetByOne", {usr("aaaaaaaaaa"), calling(), tool("bbbbbbbbbb")}, 154, {}},
        // 4 * limit would wrap: the budget saturates and everything fits.
        FitCase{"HugeLimitSaturates", {usr("a"), bot("b")}, kMax, {"U:a", "A:b"}}));

TEST(FitContext, ImageOnlyContentCostsTheOverheadAlone) {
  std::vector<ChatMessage> messages{message(Role::User, parts({image_part("data:image/png;base64,AAAA")}))};
  EXPECT_EQ(fit_context(messages, 50).size(), 1u);  // 200 == 4 * 50
  EXPECT_TRUE(fit_context(messages, 49).empty());
}

TEST(FitContext, CopiesEveryFieldOfAKeptMessage) {
  ChatMessage m = message(Role::User, parts({text_part("a"), image_part("http://img")}));
  m.name = "me";
  m.tool_call_id = "call-1";
  std::vector<ChatMessage> messages;
  messages.push_back(api_types::clone(m));
  auto fitted = fit_context(messages, 6144);
  ASSERT_EQ(fitted.size(), 1u);
  EXPECT_EQ(fitted[0], m);
}

TEST(CollectSystemMessages, CopiesInOrder) {
  std::vector<ChatMessage> messages{usr("u"), sys("first"), bot("a"), sys("second")};
  EXPECT_EQ(describe(collect_system_messages(messages)), (std::vector<std::string>{"S:first", "S:second"}));
}

TEST(CollectSystemMessages, DeveloperMessagesAmongThem) {
  std::vector<ChatMessage> messages{usr("u"), sys("first"), bot("a"), dev("second"), sys("third")};
  EXPECT_EQ(describe(collect_system_messages(messages)), (std::vector<std::string>{"S:first", "D:second", "S:third"}));
}

}  // namespace
}  // namespace tarnwick::server
