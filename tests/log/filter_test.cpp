/*
 * Table-driven checks of Filter: each directive goes through from_directive and is probed with
 * level and target pairs to see which records are enabled. The cases pin the syntax, which is
 * comma-separated items made of bare levels in any case, target=level pairs and bare targets. They
 * also pin how overlapping items resolve, and that a directive which does not parse falls back to
 * info, while parse reports that failure instead.
 */
#include "log/filter.hpp"

#include <gtest/gtest.h>

namespace tarnwick::log {
namespace {

// One question to the filter: would a record at this level and target be shown.
struct Probe {
  Level level;
  std::string_view target;
  bool shown;
};

struct Case {
  std::string_view directive;
  std::vector<Probe> probes;
};

class FilterTest : public ::testing::TestWithParam<Case> {};

// The message names directive, level and target, since one case holds several probes.
TEST_P(FilterTest, ShowsExactlyTheMatchingRecords) {
  const auto& c = GetParam();
  auto filter = Filter::from_directive(c.directive);
  for (const auto& p : c.probes) {
    EXPECT_EQ(filter.enabled(p.level, p.target), p.shown)
        << "directive '" << c.directive << "', " << level_name(p.level) << " " << p.target;
  }
}

// Short names keep the case table narrow.
constexpr auto T = Level::Trace;
constexpr auto D = Level::Debug;
constexpr auto I = Level::Info;
constexpr auto W = Level::Warn;
constexpr auto E = Level::Error;

// Examples: with tarnwick=debug,warn, Debug for tarnwick::server passes through the tarnwick item
// while Info for hyper falls to the global warn. With tarn=info, target tarnwick matches because
// prefixes compare raw text. With "tarnwick=debug, warn", the space makes parsing fail, so the
// result is plain info.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterTest,
    ::testing::Values(
        Case{"info", {{E, "tarnwick", true}, {W, "x", true}, {I, "tarnwick::server", true},
                      {D, "tarnwick", false}, {T, "tarnwick", false}}},
        Case{"DEBUG", {{D, "tarnwick::config", true}, {T, "tarnwick::config", false}}},
        Case{"Warn", {{W, "a", true}, {I, "a", false}}},
        Case{"off", {{E, "tarnwick", false}}},
        Case{"trace", {{T, "anything", true}}},
        // The more specific item wins in both directions.
        Case{"tarnwick=debug,warn", {{D, "tarnwick", true}, {D, "tarnwick::server", true},
                                     {T, "tarnwick", false}, {I, "hyper", false}, {W, "hyper", true}}},
        Case{"warn,tarnwick::server=trace", {{T, "tarnwick::server", true}, {I, "tarnwick", false},
                                             {E, "tarnwick", true}}},
        Case{"debug,tarnwick=off", {{E, "tarnwick::llm", false}, {D, "other", true}}},
        Case{"tarnwick=ERROR", {{E, "tarnwick", true}, {W, "tarnwick", false}, {E, "other", false}}},
        // A bare word that is no level is a target enabling every level of targets beginning with it.
        Case{"hyper", {{T, "hyper", true}, {T, "hyper::proto", true}, {E, "tarnwick", false}}},
        Case{"tarnwick::config", {{T, "tarnwick::config", true}, {E, "tarnwick", false},
                                  {E, "tarnwick::server", false}}},
        // Prefix on the text, not on path segments.
        Case{"tarn=info", {{I, "tarnwick", true}}},
        // No matching item: not shown.
        Case{"tarnwick::llm=info", {{E, "tarnwick::server", false}, {I, "tarnwick::llm", true}}},
        // Empty items are skipped; without items nothing is shown.
        Case{",,debug,", {{D, "x", true}, {T, "x", false}}},
        Case{"", {{E, "tarnwick", false}}},
        Case{",", {{E, "tarnwick", false}}},
        // The later item for the same target replaces the earlier one.
        Case{"tarnwick=trace,tarnwick=error", {{W, "tarnwick", false}, {E, "tarnwick", true}}},
        Case{"debug,error", {{W, "x", false}, {E, "x", true}}},
        // Directives that do not parse become "info".
        Case{"tarnwick=debug, warn", {{I, "tarnwick", true}, {D, "tarnwick", false}, {I, "other", true}}},
        Case{"not a level", {{I, "tarnwick", true}, {D, "tarnwick", false}}},
        Case{" info", {{I, "x", true}, {D, "x", false}}},
        Case{"tarnwick=loud", {{I, "tarnwick", true}, {D, "tarnwick", false}}},
        Case{"tarnwick=", {{I, "tarnwick", true}, {T, "tarnwick", false}}},
        Case{"=debug", {{I, "tarnwick", true}, {D, "tarnwick", false}}},
        Case{"a=b=debug", {{I, "a", true}, {D, "a", false}}},
        Case{"trace,[span]", {{I, "x", true}, {D, "x", false}}}));

// parse gives no value for a trailing newline or a non-level after '=', but accepts '-' and '.' in
// a target and the empty directive.
TEST(Filter, ParseReportsWhatDoesNotParse) {
  EXPECT_TRUE(Filter::parse("tarnwick::server=debug,info").has_value());
  EXPECT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse("my-crate.v2").has_value());
  EXPECT_FALSE(Filter::parse("info\n").has_value());
  EXPECT_FALSE(Filter::parse("tarnwick=5x").has_value());
}

}  // namespace
}  // namespace tarnwick::log
