/*
 * Checks how plan_workspace_commands turns the request into a list of planned commands, and when
 * maybe_plan_commands lets that planning run at all. Each PlanCase pairs a message list with the
 * exact command vector expected. Each GateCase varies whether tool execution is on, the intent and
 * the confidence, then checks whether the fixed text "list src" yields the one listing command or
 * nothing. Taken together, the cases set the rules: only text parts of the last user message are
 * read, matching is by substring of lowered text, and a listing comes before a count whatever
 * order the words take.
 */
#include "pipeline/commands.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/helpers.hpp"

namespace tarnwick::pipeline {
namespace {

using test::PrintTo;

using api_types::ChatMessage;
using api_types::Role;
using intent::Intent;
using namespace test;

// The two trailing fields are std::nullopt and false in every expected command, so a plan that set
// either of them would fail the vector equality.
const PlannedCommand list_src{"ls", {"-la", "src"}, std::nullopt, false};
const PlannedCommand list_tests{"ls", {"-la", "tests"}, std::nullopt, false};
const PlannedCommand find_files{"find", {".", "-type", "f"}, std::nullopt, false};

// name becomes the gtest case name through the instantiation lambda and PrintTo. It must therefore
// be unique and made only of letters, digits and underscores.
struct PlanCase {
  const char* name;
  std::vector<ChatMessage> messages;
  std::vector<PlannedCommand> expected;
};

class PlanWorkspaceCommands : public ::testing::TestWithParam<PlanCase> {};

// The whole vector is compared, so the number of commands, their order and every argument must
// match.
TEST_P(PlanWorkspaceCommands, Plans) {
  const auto& c = GetParam();
  EXPECT_EQ(plan_workspace_commands(c.messages), c.expected);
}

// Matching works on plain substrings. "showcase" and "latest" are enough to plan the tests
// listing, and "profile" carries "file". A count needs "file", so "count the lines" plans nothing.
// Only one listing is planned, and src wins over tests. Parts are joined with a line feed before
// lowering: "Show" and "SRC" become "show\nsrc", while "how" and "many files" become "how\nmany
// files", which does not match "how many".
INSTANTIATE_TEST_SUITE_P(
    Messages, PlanWorkspaceCommands,
    ::testing::Values(
        PlanCase{"WhatsInSrc", {user("What's in src?")}, {list_src}},
        PlanCase{"ShowTests", {user("Show me the tests")}, {list_tests}},
        PlanCase{"SrcTestedBeforeTests", {user("show src and tests")}, {list_src}},
        PlanCase{"CountFiles", {user("How many files are there?")}, {find_files}},
        PlanCase{"ListingThenCount", {user("List src and count the files")}, {list_src, find_files}},
        PlanCase{"CountBeforeListInTextStillListingFirst", {user("count files, then list src")},
                 {list_src, find_files}},
        PlanCase{"ListWithoutTarget", {user("list everything")}, {}},
        PlanCase{"CountWithoutFile", {user("count the lines")}, {}},
        PlanCase{"SubstringsInsideWords", {user("showcase the latest build")}, {list_tests}},
        PlanCase{"FileInsideProfile", {user("count my profile entries")}, {find_files}},
        PlanCase{"UpperCaseIsLowered", {user("LIST SRC")}, {list_src}},
        PlanCase{"OnlyLastUserMessage",
                 {user("list src"), message(Role::Assistant, {"ok"}), user("thanks")}, {}},
        PlanCase{"LaterAssistantIgnored", {user("list src"), message(Role::Assistant, {"count files"})},
                 {list_src}},
        PlanCase{"NoUserMessage", {message(Role::System, {"list src"})}, {}},
        PlanCase{"EmptyList", {}, {}},
        PlanCase{"PartsJoinedByLineFeed",
                 {message(Role::User, parts({text_part("Show"), image_part("SRC.png"), text_part("SRC")}))},
                 {list_src}},
        // Image URLs are no text: "src" only in the URL plans nothing for it.
        PlanCase{"ImageUrlIsNotText",
                 {message(Role::User, parts({text_part("show"), image_part("src.png")}))},
                 {}},
        // The phrase must not span two parts.
        PlanCase{"PhraseAcrossPartsNotFound",
                 {message(Role::User, parts({text_part("how"), text_part("many files")}))},
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// confidence is a float so that NaN and the value just above 0.8 can be given exactly.
struct GateCase {
  const char* name;
  bool enabled;
  Intent intent;
  float confidence;
  bool plans;
};

class MaybePlanCommands : public ::testing::TestWithParam<GateCase> {};

// The message is fixed, so the only thing that varies between cases is whether planning is
// allowed.
TEST_P(MaybePlanCommands, Gates) {
  const auto& c = GetParam();
  config::ToolExecutionConfig tools;
  tools.enabled = c.enabled;
  // The allow-list is not consulted.
  tools.allowed_commands = {};
  // Only the intent and the confidence come from the case. The reasoning "r" and the empty last
  // field stay the same in every case.
  const intent::IntentClassification classification{c.intent, c.confidence, "r", std::nullopt};
  const std::vector<ChatMessage> messages{user("list src")};
  const auto planned = maybe_plan_commands(tools, classification, messages);
  EXPECT_EQ(planned, c.plans ? std::vector<PlannedCommand>{list_src} : std::vector<PlannedCommand>{});
}

// SIMPLE_CODE needs a confidence strictly above 0.8. Exactly 0.8 is refused, while
// std::nextafter(0.8f, 1.0f) passes. A NaN fails the comparison and so plans nothing. SHELL plans
// at 0.0 and at NaN, so its confidence is not checked here. DEBUG and META plan nothing even at
// 0.99, and disabling tool execution blocks every intent.
INSTANTIATE_TEST_SUITE_P(
    Intents, MaybePlanCommands,
    ::testing::Values(GateCase{"ShellAnyConfidence", true, Intent::SHELL, 0.0f, true},
                      GateCase{"ShellNaN", true, Intent::SHELL, std::numeric_limits<float>::quiet_NaN(), true},
                      GateCase{"SimpleCodeAtThreshold", true, Intent::SIMPLE_CODE, 0.8f, false},
                      GateCase{"SimpleCodeJustAbove", true, Intent::SIMPLE_CODE, std::nextafter(0.8f, 1.0f), true},
                      GateCase{"SimpleCodeAbove", true, Intent::SIMPLE_CODE, 0.81f, true},
                      GateCase{"SimpleCodeNaN", true, Intent::SIMPLE_CODE, std::numeric_limits<float>::quiet_NaN(),
                               false},
                      GateCase{"DebugHighConfidence", true, Intent::DEBUG, 0.99f, false},
                      GateCase{"MetaHighConfidence", true, Intent::META, 0.99f, false},
                      GateCase{"DisabledShell", false, Intent::SHELL, 1.0f, false},
                      GateCase{"DisabledSimpleCode", false, Intent::SIMPLE_CODE, 0.9f, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::pipeline
