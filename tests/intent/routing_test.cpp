/*
 * Tests decide_route, which maps a classification and a RoutingConfig to LOCAL_ONLY,
 * LOCAL_THEN_REMOTE or REMOTE_ONLY and logs one debug record per call. The cases show the rule
 * order. An intent named in local_only_intents wins, then one in remote_only_intents. Next, a
 * confidence below the threshold goes remote or local-then-remote, depending on
 * uncertain_fallback_to_remote. A high-confidence UNKNOWN follows the same flag, and any other
 * intent takes its own default. The last tests pin the list matching and the confidence text that
 * appear in the records.
 */
#include "intent/routing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/log_capture.hpp"

namespace tarnwick::intent {
namespace {

// A NaN confidence or threshold is counted as low, because no comparison with NaN holds.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds a config with the given lists; the 0.8 threshold and remote fallback match what the
// defaulted cases expect.
config::RoutingConfig routing(std::vector<std::string> local, std::vector<std::string> remote,
                              float threshold = 0.8f, bool fallback_to_remote = true) {
  config::RoutingConfig r;
  r.local_only_intents = std::move(local);
  r.remote_only_intents = std::move(remote);
  r.confidence_threshold = threshold;
  r.uncertain_fallback_to_remote = fallback_to_remote;
  return r;
}

// One routing input with the decision it must give and the exact text of the debug record it must
// log.
struct RouteCase {
  const char* name;
  config::RoutingConfig routing;
  Intent intent;
  float confidence;
  RoutingDecision decision;
  std::string record;
};

std::vector<RouteCase> route_cases() {
  const config::RoutingConfig def = config::RoutingConfig::section_default();
  // This config keeps the 0.8 threshold but turns off the remote fallback, so low-confidence and
  // uncertain cases go local-then-remote.
  const config::RoutingConfig local_fallback = routing({}, {}, 0.8f, false);
  // A confidence counts as high when it is at least the threshold, so 0.8 against 0.8 is high. At
  // high confidence, SHELL and META stay local. VISION, SIMPLE_CODE, DEBUG and REVIEW try local,
  // then remote. ARCHITECTURE and EXPLORATION go remote. Low-confidence records show the
  // confidence in brackets, as "DEBUG (0.75)". List entries are matched as whole words, so "
  // SHELL" is ignored.
  return {
      {"tie counts as high", def, Intent::SHELL, 0.8f, RoutingDecision::LOCAL_ONLY,
       "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {"meta high", def, Intent::META, 0.9f, RoutingDecision::LOCAL_ONLY,
       "Routing: META -> LOCAL_ONLY (high confidence)"},
      {"debug low", def, Intent::DEBUG, 0.75f, RoutingDecision::REMOTE_ONLY,
       "Routing: DEBUG (0.75) -> REMOTE_ONLY (low confidence fallback)"},
      {"simple code low", def, Intent::SIMPLE_CODE, 0.7f, RoutingDecision::REMOTE_ONLY,
       "Routing: SIMPLE_CODE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
      {"review low", def, Intent::REVIEW, 0.7f, RoutingDecision::REMOTE_ONLY,
       "Routing: REVIEW (0.7) -> REMOTE_ONLY (low confidence fallback)"},
      {"architecture low", def, Intent::ARCHITECTURE, 0.7f, RoutingDecision::REMOTE_ONLY,
       "Routing: ARCHITECTURE (0.7) -> REMOTE_ONLY (low confidence fallback)"},
      {"exploration low", def, Intent::EXPLORATION, 0.7f, RoutingDecision::REMOTE_ONLY,
       "Routing: EXPLORATION (0.7) -> REMOTE_ONLY (low confidence fallback)"},
      {"vision high", def, Intent::VISION, 0.8f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: VISION -> LOCAL_THEN_REMOTE"},
      {"simple code high", def, Intent::SIMPLE_CODE, 0.95f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
      {"debug high", def, Intent::DEBUG, 1.0f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: DEBUG -> LOCAL_THEN_REMOTE"},
      {"review high", def, Intent::REVIEW, 0.81f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
      {"architecture high", def, Intent::ARCHITECTURE, 0.9f, RoutingDecision::REMOTE_ONLY,
       "Routing: ARCHITECTURE -> REMOTE_ONLY"},
      {"exploration high", def, Intent::EXPLORATION, 2.0f, RoutingDecision::REMOTE_ONLY,
       "Routing: EXPLORATION -> REMOTE_ONLY"},
      {"unknown low", def, Intent::UNKNOWN, 0.3f, RoutingDecision::REMOTE_ONLY,
       "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
      {"unknown high", def, Intent::UNKNOWN, 0.95f, RoutingDecision::REMOTE_ONLY,
       "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
      {"unknown high, local fallback", local_fallback, Intent::UNKNOWN, 0.95f,
       RoutingDecision::LOCAL_THEN_REMOTE, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
      {"debug low, local fallback", local_fallback, Intent::DEBUG, 0.75f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"shell low, local fallback", local_fallback, Intent::SHELL, 0.0f, RoutingDecision::LOCAL_THEN_REMOTE,
       "Routing: SHELL (0) -> LOCAL_THEN_REMOTE (low confidence)"},
      {"explicit local beats low confidence", routing({"debug"}, {}), Intent::DEBUG, 0.0f,
       RoutingDecision::LOCAL_ONLY, "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
      {"explicit local beats explicit remote", routing({"REVIEW"}, {"REVIEW"}), Intent::REVIEW, 0.9f,
       RoutingDecision::LOCAL_ONLY, "Routing: REVIEW -> LOCAL_ONLY (explicit)"},
      {"explicit remote beats high confidence", routing({"meta"}, {"Shell"}), Intent::SHELL, 1.0f,
       RoutingDecision::REMOTE_ONLY, "Routing: SHELL -> REMOTE_ONLY (explicit)"},
      {"explicit unknown", routing({}, {"unknown"}), Intent::UNKNOWN, kNaN, RoutingDecision::REMOTE_ONLY,
       "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
      {"untrimmed entry does not match", routing({" SHELL"}, {}), Intent::SHELL, 0.8f,
       RoutingDecision::LOCAL_ONLY, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {"NaN confidence is low", def, Intent::SHELL, kNaN, RoutingDecision::REMOTE_ONLY,
       "Routing: SHELL (NaN) -> REMOTE_ONLY (low confidence fallback)"},
      {"NaN threshold makes every confidence low", routing({}, {}, kNaN), Intent::META, 1.0f,
       RoutingDecision::REMOTE_ONLY, "Routing: META (1) -> REMOTE_ONLY (low confidence fallback)"},
      {"zero threshold, zero confidence is high", routing({}, {}, 0.0f), Intent::SHELL, 0.0f,
       RoutingDecision::LOCAL_ONLY, "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
      {"zero threshold, negative confidence is low", routing({}, {}, 0.0f), Intent::SHELL, -0.5f,
       RoutingDecision::REMOTE_ONLY, "Routing: SHELL (-0.5) -> REMOTE_ONLY (low confidence fallback)"},
      {"just below the threshold", def, Intent::META, std::nextafter(0.8f, 0.0f), RoutingDecision::REMOTE_ONLY,
       "Routing: META (0.79999995) -> REMOTE_ONLY (low confidence fallback)"},
  };
}

TEST(DecideRoute, EveryRuleWithItsRecord) {
  for (const RouteCase& c : route_cases()) {
    // A new capture per case keeps records from building up across cases, so exactly one record is
    // expected.
    support::LogCapture capture("debug");
    // The reasoning and sub-intent are filler; the cases show routing depends only on the intent
    // and the confidence.
    const IntentClassification classification{c.intent, c.confidence, "why", "sub"};
    EXPECT_EQ(decide_route(c.routing, classification), c.decision) << c.name;
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, log::Level::Debug) << c.name;
    // Every record is written at debug level under the "tarnwick::intent" target.
    EXPECT_EQ(records[0].target, "tarnwick::intent") << c.name;
    EXPECT_EQ(records[0].message, c.record) << c.name;
  }
}

TEST(DecideRoute, FilteredRecordChangesNothing) {
  // Capturing at info level filters out the debug record, and the decision stays the same, so
  // logging does not change routing.
  support::LogCapture capture("info");
  EXPECT_EQ(decide_route(config::RoutingConfig::section_default(), {Intent::DEBUG, 0.75f, "", std::nullopt}),
            RoutingDecision::REMOTE_ONLY);
  EXPECT_TRUE(capture.records().empty());
}

TEST(RoutingDecisionName, DisplayTexts) {
  const std::pair<RoutingDecision, std::string_view> cases[] = {
      {RoutingDecision::LOCAL_ONLY, "local_only"},
      {RoutingDecision::LOCAL_THEN_REMOTE, "local_then_remote"},
      {RoutingDecision::REMOTE_ONLY, "remote_only"},
  };
  // Decisions display in lower snake case through both the name function and the fmt formatter.
  for (const auto& [decision, name] : cases) {
    EXPECT_EQ(routing_decision_name(decision), name);
    EXPECT_EQ(fmt::format("{}", decision), name);
  }
}

// Entries are compared with the intent's name after folding ASCII letters only, so "ſhell" fails.
// Entries are not trimmed, so an entry with a blank or an embedded NUL byte never matches. An
// empty list or an empty entry matches nothing, and a duplicate entry does no harm.
TEST(IntentInList, AsciiFoldedWholeEntries) {
  struct Case {
    std::vector<std::string> list;
    Intent intent;
    bool found;
  };
  const Case cases[] = {
      {{"Shell", "meta"}, Intent::SHELL, true},
      {{"Shell", "meta"}, Intent::META, true},
      {{"Shell", "meta"}, Intent::SIMPLE_CODE, false},
      {{" SHELL"}, Intent::SHELL, false},
      {{"SHELL "}, Intent::SHELL, false},
      {{"SIMPLECODE"}, Intent::SIMPLE_CODE, false},
      {{"simple_code"}, Intent::SIMPLE_CODE, true},
      {{"sImPlE_cOdE"}, Intent::SIMPLE_CODE, true},
      {{"ſhell"}, Intent::SHELL, false},      // only ASCII letters fold
      {{"SHELL", "SHELL"}, Intent::SHELL, true},
      {{"unknown"}, Intent::UNKNOWN, true},
      {{}, Intent::SHELL, false},
      {{""}, Intent::SHELL, false},
      {{std::string("SHELL\0", 6)}, Intent::SHELL, false},
  };
  for (const auto& c : cases) {
    // The failure message names the intent and the whole list, since the case has no name of its
    // own.
    EXPECT_EQ(intent_in_list(c.list, c.intent), c.found) << fmt::format("{} in [{}]", c.intent,
                                                                         fmt::join(c.list, ", "));
  }
}

// Confidence text is the shortest decimal that reads back to the same float, written without an
// exponent. So the float maximum prints 39 digits and denorm_min prints in full. -0 keeps its
// sign, NaN of either sign prints "NaN", and infinities print "inf" or "-inf". The float just
// below 0.8 prints as 0.79999995 in the route records.
TEST(FormatConfidence, ShortestWithoutExponent) {
  const std::pair<float, std::string_view> cases[] = {
      {0.3f, "0.3"},
      {0.75f, "0.75"},
      {0.7f, "0.7"},
      {0.8f, "0.8"},
      {1.0f, "1"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {2.0f, "2"},
      {-0.5f, "-0.5"},
      {0.1f, "0.1"},
      {1e-7f, "0.0000001"},
      {1.5e-10f, "0.00000000015"},
      {123456.78f, "123456.78"},
      {1e10f, "10000000000"},
      {std::numeric_limits<float>::max(), "340282350000000000000000000000000000000"},
      {std::numeric_limits<float>::denorm_min(),
       "0.000000000000000000000000000000000000000000001"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(format_confidence(value), text);
  }
}

}  // namespace
}  // namespace tarnwick::intent
