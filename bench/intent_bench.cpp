// The keyword classifier on a 100 KB user message with no keyword in it, so
// every byte is looked at: plain ASCII, ASCII with scattered accented
// letters, Cyrillic, and Greek with words that need the full case mapping.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "intent/intent.hpp"

namespace {

using tarnwick::api_types::ChatMessage;
using tarnwick::api_types::Role;

constexpr std::size_t kSize = 100 * 1024;

std::string repeat_to_size(std::string_view unit) {
  std::string out;
  out.reserve(kSize + unit.size());
  while (out.size() < kSize) out += unit;
  return out;
}

std::vector<ChatMessage> conversation(std::string text) {
  std::vector<ChatMessage> messages;
  messages.push_back({Role::System, {std::string("You are helpful.")}, {}, {}, {}});
  messages.push_back({Role::User, {std::move(text)}, {}, {}, {}});
  return messages;
}

void run(benchmark::State& state, std::string_view unit) {
  const auto messages = conversation(repeat_to_size(unit));
  if (tarnwick::intent::classify_fast(messages).reasoning != "No patterns matched, using default") {
    std::fprintf(stderr, "benchmark text matches a keyword\n");
    std::abort();
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarnwick::intent::classify_fast(messages));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(std::get<std::string>(messages[1].content.value).size()));
}

void BM_ClassifyFastAscii(benchmark::State& state) {
  run(state, "Lorem ipsum dolor sit amet, Consectetur adipiscing elit, sed do EIUSMOD tempor incididunt "
             "ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation.\n");
}

void BM_ClassifyFastMostlyAscii(benchmark::State& state) {
  run(state, "Lorem ipsum dolor sit amet, café Consectetur adipiscing elit, sed do EIUSMOD tempor "
             "incididunt ut labore et dolore magna ÀLIQUA. Ut enim ad minim veniam, quis nostrud.\n");
}

// Two-byte letters only: the per-letter table.
void BM_ClassifyFastCyrillic(benchmark::State& state) {
  run(state, "Съешь же ещё этих мягких ФРАНЦУЗСКИХ булок, да выпей чаю. ВСЕ ЖЕ ЕЩЁ ЭТИХ мягких.\n");
}

// Capital sigma and three-byte Greek letters: those words go to ICU whole.
void BM_ClassifyFastGreek(benchmark::State& state) {
  run(state, "Съешь же ещё этих мягких ФРАНЦУЗСКИХ булок, да выпей чаю. Ξεσκεπάζω τὴν ΨΥΧΟΦΘΌΡΑ "
             "βδελυγμία ΟΔΟΣ.\n");
}

BENCHMARK(BM_ClassifyFastAscii);
BENCHMARK(BM_ClassifyFastMostlyAscii);
BENCHMARK(BM_ClassifyFastCyrillic);
BENCHMARK(BM_ClassifyFastGreek);

}  // namespace

BENCHMARK_MAIN();
