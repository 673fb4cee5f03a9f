// Every file of the corpus (seeds, and the inputs the fuzz target once failed
// on, named crash-*) goes through the same round-trip check as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/roundtrip.hpp"

namespace {

namespace fs = std::filesystem;

TEST(FuzzCorpus, EveryInputRoundTrips) {
  const fs::path dir = TARNWICK_FUZZ_CORPUS;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++count;
    // Seeds are named for the reader that must accept them.
    const std::string name = entry.path().filename().string();
    if (name.starts_with("request-")) {
      EXPECT_TRUE(tarnwick::fuzz::request_accepted(bytes)) << name;
    }
    if (name.starts_with("response-")) {
      EXPECT_TRUE(tarnwick::fuzz::response_accepted(bytes)) << name;
    }
    if (auto fault = tarnwick::fuzz::request_roundtrip_fault(bytes))
      ADD_FAILURE() << entry.path().filename() << " as request: " << *fault;
    if (auto fault = tarnwick::fuzz::response_roundtrip_fault(bytes))
      ADD_FAILURE() << entry.path().filename() << " as response: " << *fault;
  }
  EXPECT_GT(count, 0u);
}

}  // namespace
