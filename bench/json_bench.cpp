// Reading and writing of chat requests: a small one with tools, and
// conversations of long texts with escapes and non-ASCII letters. RapidJSON's
// DOM parse of the same bytes (UTF-8 validated) runs alongside as a yardstick.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>

#include <cstddef>
#include <string>

#include "api_types/types.hpp"
#include "api_types/write.hpp"
#include "support/chat_messages.hpp"

namespace {

using namespace tarnwick;
using support::message;
using api_types::ChatCompletionRequest;
using api_types::ChatMessage;
using api_types::Role;

// A typical editor request: system prompt, a short exchange, one tool.
ChatCompletionRequest small_request() {
  ChatCompletionRequest r;
  r.model = "gpt-4o-mini";
  r.messages.push_back(message(Role::System, "You are a careful coding assistant. Answer briefly and show code."));
  r.messages.push_back(message(Role::User, "Why does this loop never end?\n\nfor (unsigned i = 10; i >= 0; --i) {}"));
  r.messages.push_back(message(Role::Assistant, "Because an unsigned value is never below zero: i >= 0 is always true."));
  r.messages.push_back(message(Role::User, "How do I fix it without changing the type?"));
  r.messages.push_back(message(Role::Assistant,
                               "Count down from one past the end and test before you step:\n\n"
                               "for (unsigned i = 11; i-- > 0;) {\n\t/* i runs 10, 9, ..., 0 */\n}"));
  r.messages.push_back(message(Role::User, "Nice. Now read src/main.cpp and tell me if the same bug is there."));
  r.temperature = 0.2f;
  r.max_tokens = 1024;
  r.stream = false;
  json::Value::Object props;
  props.emplace("path", json::Value(json::Value::Object{{"type", json::Value("string")},
                                                        {"description", json::Value("File to read")}}));
  props.emplace("max_lines", json::Value(json::Value::Object{{"type", json::Value("integer")}}));
  json::Value::Object params{{"type", json::Value("object")},
                             {"properties", json::Value(std::move(props))},
                             {"required", json::Value(json::Value::Array{json::Value("path")})}};
  r.tools = std::vector<api_types::Tool>{
      {.type = "function",
       .function = {.name = "read_file", .description = "Read a file of the workspace",
                    .parameters = json::Value(std::move(params))}}};
  return r;
}

// Long texts as pasted code and prose: quotes, backslashes, tabs, line
// feeds, accented letters, CJK and emoji.
std::string long_text(std::size_t n, std::size_t seed) {
  static const char* const pieces[] = {
      "Der Käse schmeckt würzig, très bien, ça va. ",
      "if (s == \"quoted\") {\n\treturn path + \"\\\\\";\n}\n",
      "日本語のテキストと中文的句子。",
      "emoji \xf0\x9f\x98\x80 and arrows \xe2\x86\x92 ",
      "plain ASCII prose that goes on for a while without anything special in it. ",
  };
  std::string s;
  for (std::size_t i = seed; s.size() < n; ++i) s += pieces[i % 5];
  return s;
}

// Messages are added while the written request stays within `bytes`.
ChatCompletionRequest conversation(std::size_t bytes) {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.messages.push_back(message(Role::System, "You review code."));
  std::size_t total = api_types::to_json(r).size();
  for (std::size_t i = 0;; ++i) {
    ChatMessage m = message(i % 2 ? Role::Assistant : Role::User, long_text(4000, i));
    std::string written;
    api_types::to_json(written, m);
    if (total + written.size() + 1 > bytes) {
      // The last text is cut to what still fits, escapes allowed for, and
      // at a character boundary so it stays UTF-8.
      std::string& t = std::get<std::string>(m.content.value);
      std::size_t keep = (bytes - total - 64) * 4 / 5;
      while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
      t.resize(keep);
      r.messages.push_back(std::move(m));
      return r;
    }
    total += written.size() + 1;
    r.messages.push_back(std::move(m));
  }
}

const std::string& body(int which) {
  static const std::string bodies[] = {
      api_types::to_json(small_request()),
      api_types::to_json(conversation(100 * 1024)),
      api_types::to_json(conversation(2 * 1024 * 1024 - 8 * 1024)),
  };
  return bodies[which];
}

void label(benchmark::State& state, const std::string& b) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.SetLabel(std::to_string(b.size()) + " bytes");
}

void BM_Read(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = ChatCompletionRequest::from_json(b);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  label(state, b);
}

void BM_Write(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  auto request = ChatCompletionRequest::from_json(b);
  if (!request) {
    state.SkipWithError("read failed");
    return;
  }
  for (auto _ : state) {
    std::string out = api_types::to_json(*request);
    benchmark::DoNotOptimize(out);
  }
  label(state, b);
}

void BM_RapidJsonDom(benchmark::State& state) {
  const std::string& b = body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseValidateEncodingFlag>(b.data(), b.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  label(state, b);
}

// 0: 1 KB request, 1: 100 KB conversation, 2: 2 MiB conversation.
BENCHMARK(BM_Read)->DenseRange(0, 2);
BENCHMARK(BM_Write)->DenseRange(0, 2);
BENCHMARK(BM_RapidJsonDom)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
