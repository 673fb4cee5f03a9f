#include "server/stats.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct OperationCase {
  std::string name;
  std::function<void(Stats&)> run;
  StatsCounters counters;
  Stats::PerModel per_model;
};

class StatsOperation : public ::testing::TestWithParam<OperationCase> {};

TEST_P(StatsOperation, MovesExactlyItsCounters) {
  const auto& c = GetParam();
  Stats stats;
  c.run(stats);
  EXPECT_EQ(stats.counters(), c.counters);
  EXPECT_EQ(stats.per_model(), c.per_model);
}

INSTANTIATE_TEST_SUITE_P(
    All, StatsOperation,
    ::testing::Values(
        OperationCase{"Llm", [](Stats& s) { s.record_llm("m", 3, 4); },
                      {.llm_requests = 1, .llm_input_tokens = 3, .llm_output_tokens = 4},
                      {{"m", {.requests = 1, .input_tokens = 3, .output_tokens = 4}}}},
        OperationCase{"Bypass", [](Stats& s) { s.record_bypass("m"); },
                      {.remote_bypass_requests = 1},
                      {{"m", {.requests = 1}}}},
        // Bypass tokens reach the remote token counters; remote requests stay 0.
        OperationCase{"BypassThenUsage",
                      [](Stats& s) {
                        s.record_bypass("m");
                        s.record_bypass_usage("m", 10, 20);
                      },
                      {.remote_input_tokens = 10, .remote_output_tokens = 20, .remote_bypass_requests = 1},
                      {{"m", {.requests = 1, .input_tokens = 10, .output_tokens = 20}}}},
        OperationCase{"BypassUsageWithoutTokens", [](Stats& s) { s.record_bypass_usage("m", 0, 0); },
                      {},
                      {{"m", {}}}},
        OperationCase{"Remote", [](Stats& s) { s.record_remote("m", 5, 6); },
                      {.remote_requests = 1, .remote_input_tokens = 5, .remote_output_tokens = 6},
                      {{"m", {.requests = 1, .input_tokens = 5, .output_tokens = 6}}}},
        OperationCase{"RemoteStream", [](Stats& s) { s.record_remote_stream("m"); },
                      {.remote_stream_requests = 1},
                      {{"m", {.stream_requests = 1}}}},
        OperationCase{"LlmStream", [](Stats& s) { s.record_llm_stream("local"); },
                      {.llm_stream_requests = 1},
                      {{"local", {.stream_requests = 1}}}},
        OperationCase{"StreamUsageLocal", [](Stats& s) { s.record_stream_usage(true, "m", 7, 8); },
                      {.llm_stream_input_tokens = 7, .llm_stream_output_tokens = 8},
                      {{"m", {.input_tokens = 7, .output_tokens = 8}}}},
        OperationCase{"StreamUsageRemote", [](Stats& s) { s.record_stream_usage(false, "m", 7, 8); },
                      {.remote_stream_input_tokens = 7, .remote_stream_output_tokens = 8},
                      {{"m", {.input_tokens = 7, .output_tokens = 8}}}},
        OperationCase{"StreamMidError", [](Stats& s) { s.record_stream_mid_error(); },
                      {.remote_stream_mid_errors = 1},
                      {}},
        OperationCase{"LocalTouchesNoModel", [](Stats& s) { s.record_local(42); },
                      {.local_requests = 1, .local_input_tokens_estimated = 42},
                      {}},
        OperationCase{"StreamingOnlyModelHasNoRequests",
                      [](Stats& s) {
                        s.record_remote_stream("m");
                        s.record_remote_stream("m");
                        s.record_stream_usage(false, "m", 1, 2);
                      },
                      {.remote_stream_requests = 2, .remote_stream_input_tokens = 1,
                       .remote_stream_output_tokens = 2},
                      {{"m", {.input_tokens = 1, .output_tokens = 2, .stream_requests = 2}}}},
        // Names are compared byte for byte: no case folding, no trimming.
        OperationCase{"NamesAreExact",
                      [](Stats& s) {
                        s.record_llm("Model", 1, 1);
                        s.record_llm("model", 1, 1);
                        s.record_llm("model ", 1, 1);
                      },
                      {.llm_requests = 3, .llm_input_tokens = 3, .llm_output_tokens = 3},
                      {{"Model", {.requests = 1, .input_tokens = 1, .output_tokens = 1}},
                       {"model", {.requests = 1, .input_tokens = 1, .output_tokens = 1}},
                       {"model ", {.requests = 1, .input_tokens = 1, .output_tokens = 1}}}},
        OperationCase{"CountersSaturate",
                      [](Stats& s) {
                        s.record_llm("m", kMax - 1, kMax);
                        s.record_llm("m", 5, 1);
                        s.record_local(kMax);
                        s.record_local(kMax);
                      },
                      {.local_requests = 2, .local_input_tokens_estimated = kMax, .llm_requests = 2,
                       .llm_input_tokens = kMax, .llm_output_tokens = kMax},
                      {{"m", {.requests = 2, .input_tokens = kMax, .output_tokens = kMax}}}}),
    [](const auto& info) { return info.param.name; });

TEST(Stats, PerModelKeepsByteOrder) {
  Stats stats;
  for (const char* name : {"b", "a", "B", "\xc3\xa9", "A"}) stats.record_bypass(name);
  std::string order;
  for (const auto& [name, m] : stats.per_model()) order += name + "|";
  EXPECT_EQ(order, "A|B|a|b|\xc3\xa9|");
}

TEST(Stats, NewModelNamesStopAtTheNameBudget) {
  Stats stats;
  const std::size_t half = Stats::kMaxModelNameBytes / 2;
  const std::string first(half, 'a');
  const std::string second(half, 'b');  // together exactly the budget
  stats.record_llm(first, 1, 1);
  stats.record_llm(second, 1, 1);
  ASSERT_EQ(stats.model_name_bytes(), Stats::kMaxModelNameBytes);
  ASSERT_EQ(stats.per_model().size(), 2u);

  // A new name past the budget counts only in the destination counters.
  stats.record_llm("c", 2, 3);
  stats.record_remote_stream("c");
  stats.record_bypass("c");
  stats.record_bypass_usage("c", 4, 5);
  stats.record_stream_usage(false, "c", 6, 7);
  EXPECT_EQ(stats.per_model().count("c"), 0u);
  EXPECT_EQ(stats.per_model().size(), 2u);
  EXPECT_EQ(stats.model_name_bytes(), Stats::kMaxModelNameBytes);
  EXPECT_EQ(stats.counters(), (StatsCounters{.remote_input_tokens = 4,
                                             .remote_output_tokens = 5,
                                             .remote_stream_requests = 1,
                                             .remote_stream_input_tokens = 6,
                                             .remote_stream_output_tokens = 7,
                                             .remote_bypass_requests = 1,
                                             .llm_requests = 3,
                                             .llm_input_tokens = 4,
                                             .llm_output_tokens = 5}));

  // Names already held keep being counted.
  stats.record_llm(first, 10, 20);
  EXPECT_EQ(stats.per_model().at(first), (ModelStats{.requests = 2, .input_tokens = 11, .output_tokens = 21}));
}

TEST(Stats, AnEmptyNameIsAModelToo) {
  Stats stats;
  stats.record_remote("", 1, 2);
  ASSERT_EQ(stats.per_model().size(), 1u);
  EXPECT_EQ(stats.per_model().at(""), (ModelStats{.requests = 1, .input_tokens = 1, .output_tokens = 2}));
}

TEST(Stats, ANameLargerThanTheWholeBudgetIsNotKept) {
  Stats stats;
  stats.record_bypass(std::string(Stats::kMaxModelNameBytes + 1, 'x'));
  EXPECT_TRUE(stats.per_model().empty());
  EXPECT_EQ(stats.counters().remote_bypass_requests, 1u);
  stats.record_bypass(std::string(Stats::kMaxModelNameBytes, 'x'));
  EXPECT_EQ(stats.per_model().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server
