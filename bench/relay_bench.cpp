// The streamed answer's line scan: one chat answer of event-stream text
// (content chunks of 200-400 bytes, a usage event, "[DONE]") fed to the
// scanner in pieces as they come off a socket, every line looked at for
// token usage as the relay does; then the same with the filter that keeps
// the usage event from a client that did not ask for it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "server/relay.hpp"

namespace {

using tarnwick::server::SseLineScanner;
using tarnwick::server::stream_line_usage;
using tarnwick::server::UsageEventFilter;

constexpr int kEvents = 1000;

enum class Text : int {
  Plain,    // raw UTF-8 content: no line is parsed but the usage one
  Escaped,  // every content carries a \u escape, so every line is parsed
};

// Content of varying length so events span 200-400 bytes.
std::string content(int i, Text text) {
  static const std::string_view words[] = {"the ", "loop ", "never ", "ends ", "because ", "unsigned ", "i ",
                                           ">= ", "0 ", "is ", "always ", "true; ", "count ", "down ", "from "};
  std::string s = text == Text::Escaped ? "caf\\u00e9 " : "";
  const std::size_t target = 8 + static_cast<std::size_t>((i * 37) % 185);
  for (std::size_t w = static_cast<std::size_t>(i); s.size() < target; ++w) s += words[w % std::size(words)];
  return s;
}

std::string stream_text(Text text) {
  std::string out;
  for (int i = 0; i < kEvents; ++i) {
    fmt::format_to(std::back_inserter(out),
                   "data: {{\"id\":\"chatcmpl-9bench0000000000000000000000\",\"object\":\"chat.completion.chunk\","
                   "\"created\":1700000000,\"model\":\"gpt-x\","
                   "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},\"logprobs\":null,"
                   "\"finish_reason\":null}}]}}\n\n",
                   content(i, text));
  }
  out +=
      "data: {\"id\":\"chatcmpl-9bench0000000000000000000000\",\"object\":\"chat.completion.chunk\","
      "\"created\":1700000000,\"model\":\"gpt-x\",\"choices\":[],"
      "\"usage\":{\"prompt_tokens\":812,\"completion_tokens\":1000,\"total_tokens\":1812}}\n\n"
      "data: [DONE]\n\n";
  return out;
}

const std::string& stream(Text text) {
  static const std::string texts[] = {stream_text(Text::Plain), stream_text(Text::Escaped)};
  return texts[static_cast<int>(text)];
}

// 0: one event per piece, else pieces of that many bytes cut anywhere.
std::vector<std::string_view> pieces(std::string_view text, std::size_t size) {
  std::vector<std::string_view> out;
  if (size == 0) {
    for (std::size_t pos = 0; pos < text.size();) {
      const std::size_t end = text.find("\n\n", pos) + 2;
      out.push_back(text.substr(pos, end - pos));
      pos = end;
    }
  } else {
    for (std::size_t pos = 0; pos < text.size(); pos += size) out.push_back(text.substr(pos, size));
  }
  return out;
}

void BM_ScanStream(benchmark::State& state) {
  const std::string& text = stream(static_cast<Text>(state.range(1)));
  const auto parts = pieces(text, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SseLineScanner scanner;
    std::uint64_t found = 0;
    for (std::string_view part : parts) {
      scanner.feed(part, [&](std::string_view line) {
        if (auto usage = stream_line_usage(line)) found += usage->completion;
      });
    }
    if (found != kEvents) state.SkipWithError("usage not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes in {} pieces", text.size(), parts.size()));
}

void BM_ScanStreamWithheld(benchmark::State& state) {
  const std::string& text = stream(static_cast<Text>(state.range(1)));
  const auto parts = pieces(text, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    SseLineScanner scanner;
    UsageEventFilter filter;
    std::uint64_t found = 0;
    std::size_t relayed = 0;
    for (std::string_view part : parts) {
      scanner.feed(part, [&](std::string_view line) {
        if (auto usage = stream_line_usage(line)) found += usage->completion;
      });
      // The relay owns each piece it is given; the copy stands for that.
      relayed += filter.feed(std::string(part)).size();
    }
    relayed += filter.release().size();
    if (found != kEvents || relayed >= text.size()) state.SkipWithError("usage not found or passed on");
    benchmark::DoNotOptimize(relayed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Piece size (0: one event each, 4 KiB, 64 KiB) by text kind.
BENCHMARK(BM_ScanStream)
    ->ArgNames({"piece", "escaped"})
    ->ArgsProduct({{0, 4096, 65536}, {static_cast<int>(Text::Plain), static_cast<int>(Text::Escaped)}});
BENCHMARK(BM_ScanStreamWithheld)
    ->ArgNames({"piece", "escaped"})
    ->ArgsProduct({{0, 4096, 65536}, {static_cast<int>(Text::Plain), static_cast<int>(Text::Escaped)}});

}  // namespace

BENCHMARK_MAIN();
