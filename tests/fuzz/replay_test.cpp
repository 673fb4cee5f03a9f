// Every file of each target's corpus (seeds, and the inputs a fuzzer once
// failed on) goes through the target's property, as the fuzzer ran it.
// Seeds named for a reader must be accepted, or rejected, by it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz/roundtrip.hpp"
#include "fuzz/targets.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::fuzz;

struct SeedRule {
  std::string_view prefix;
  bool (*reader)(std::string_view);
  bool accepted;
};

struct Target {
  std::string_view name;  // its corpus folder
  Fault (*check)(std::string_view);
  std::vector<SeedRule> rules;
};

const Target targets[] = {
    {"chat", chat_fault, {{"request-", request_accepted, true}, {"response-", response_accepted, true}}},
    {"config", config_fault, {{"valid-", config_accepted, true}, {"invalid-", config_accepted, false}}},
    {"relay", relay_fault, {}},
    {"llm_answer", llm_answer_fault, {{"valid-", llm_answer_parsed, true}, {"invalid-", llm_answer_parsed, false}}},
    {"charset", charset_fault, {}},
    {"h1", h1_fault, {}},
    {"h2", h2_fault, {}},
};

// Test names carry the target; the whole record says nothing more.
void PrintTo(const Target& target, std::ostream* os) { *os << target.name; }

class Corpus : public testing::TestWithParam<Target> {};

TEST_P(Corpus, EveryInputKeepsTheProperty) {
  const Target& target = GetParam();
  const fs::path dir = fs::path(TARNWICK_FUZZ_CORPUS) / target.name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string name = entry.path().filename().string();
    ++count;
    for (const SeedRule& rule : target.rules) {
      if (name.starts_with(rule.prefix)) {
        EXPECT_EQ(rule.reader(bytes), rule.accepted) << name;
      }
    }
    if (auto fault = target.check(bytes)) ADD_FAILURE() << name << ": " << *fault;
  }
  EXPECT_GT(count, 0u);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Corpus, testing::ValuesIn(targets),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
