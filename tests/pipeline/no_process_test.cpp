// Planned commands are data: no part of the system may start a process. The
// built program and libraries must not even refer to a call that does.
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "built_files.hpp"
#include "support/process.hpp"

namespace tarnwick::pipeline {
namespace {

const std::set<std::string, std::less<>> process_calls{
    "fork",   "vfork",  "_Fork",  "clone",  "clone3", "execve", "execveat", "fexecve", "execv", "execvp",
    "execvpe", "execl", "execlp", "execle", "posix_spawn", "posix_spawnp", "system", "popen",
};

// The undefined symbols nm reports for a file, without version suffixes.
std::set<std::string> undefined_symbols(std::string_view file, std::vector<std::string> nm_flags) {
  EXPECT_TRUE(std::filesystem::exists(built::nm)) << "nm not found at '" << built::nm << "'";
  EXPECT_TRUE(std::filesystem::exists(file)) << "not built: " << file;
  nm_flags.push_back("--undefined-only");
  nm_flags.emplace_back(file);
  testing::ProcessOptions options;
  options.args = std::move(nm_flags);
  const auto result = testing::run_process(std::filesystem::path(built::nm), options);
  EXPECT_EQ(result.exit_code, 0) << result.err;

  std::set<std::string> symbols;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "                 U fork@GLIBC_2.2.5" or "U fork" or "member.o:" headers.
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    if (last.empty() || last.ends_with(':')) continue;
    symbols.insert(last.substr(0, last.find('@')));
  }
  return symbols;
}

std::vector<std::string> process_calls_in(const std::set<std::string>& symbols) {
  std::vector<std::string> found;
  for (const auto& s : symbols)
    if (process_calls.contains(s)) found.push_back(s);
  return found;
}

TEST(NoProcessStart, ScannerFindsTheTestSupportSpawn) {
  // The test support library starts child processes; the scan must see it,
  // or an empty result below would prove nothing.
  const auto found = process_calls_in(undefined_symbols(built::test_support, {}));
  EXPECT_EQ(found, std::vector<std::string>{"posix_spawn"});
}

TEST(NoProcessStart, ProgramRefersToNoProcessCall) {
  const auto dynamic = undefined_symbols(built::program, {"-D"});
  EXPECT_FALSE(dynamic.empty()) << "nm -D listed nothing for " << built::program;
  EXPECT_TRUE(dynamic.contains("malloc") || dynamic.contains("__libc_start_main"));
  EXPECT_EQ(process_calls_in(dynamic), std::vector<std::string>{});
  EXPECT_EQ(process_calls_in(undefined_symbols(built::program, {})), std::vector<std::string>{});
}

TEST(NoProcessStart, LibrariesReferToNoProcessCall) {
  for (auto library : built::libraries) {
    const auto symbols = undefined_symbols(library, {});
    EXPECT_FALSE(symbols.empty()) << "nm listed nothing for " << library;
    EXPECT_EQ(process_calls_in(symbols), std::vector<std::string>{}) << library;
  }
}

}  // namespace
}  // namespace tarnwick::pipeline
