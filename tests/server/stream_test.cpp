// Streamed chat answers: the line scan and usage reading of the relay as
// units, then the whole streaming path over loopback sockets against the
// fake servers, over HTTP/1.1 and HTTP/2.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/probe.hpp"
#include "server/proxy.hpp"
#include "server/relay.hpp"
#include "support/chat_messages.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using support::HttpVersion;
using support::Piece;
using support::Reply;
using testing::Proxy;

constexpr std::string_view kServer = "tarnwick::server";
const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// ---------------------------------------------------------------------------
// Line scan

struct ScanCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class LineScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(LineScan, GivesEachCompleteLineOnce) {
  const auto& c = GetParam();
  SseLineScanner scanner;
  std::vector<std::string> lines;
  for (const auto& piece : c.pieces) scanner.feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(lines, c.lines);
  EXPECT_LE(scanner.rest_size(), SseLineScanner::kMaxRest);
}

const std::string k64k(SseLineScanner::kMaxRest, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, LineScan,
    ::testing::Values(
        ScanCase{"OnePiece", {"data: 1\n\ndata: 2\n"}, {"data: 1", "", "data: 2"}},
        ScanCase{"SplitAcrossPieces", {"da", "ta: 1", "\nda", "ta: 2\n"}, {"data: 1", "data: 2"}},
        ScanCase{"ByteByByte", {"a", "b", "\n", "\n", "c", "\n"}, {"ab", "", "c"}},
        ScanCase{"CrLf", {"data: 1\r\n\r\n"}, {"data: 1", ""}},
        ScanCase{"CrLfSplitBetweenCrAndLf", {"data: 1\r", "\n"}, {"data: 1"}},
        ScanCase{"OnlyOneCrDropped", {"x\r\r\n"}, {"x\r"}},
        ScanCase{"NoLineEndYet", {"data: partial"}, {}},
        ScanCase{"RestOfExactlyTheBoundStays", {k64k, "\n"}, {k64k}},
        ScanCase{"RestOfExactlyTheBoundStaysAcrossPieces", {k64k.substr(1), "a", "\nnext\n"}, {k64k, "next"}},
        // The tail of a dropped line is not a line of its own.
        ScanCase{"RestOverTheBoundIsDroppedWithItsTail", {k64k + "b", "data: tail\nafter\n"}, {"after"}},
        ScanCase{"RestGrowingOverTheBoundIsDropped", {k64k, "b", "c", "\ndata: 2\n"}, {"data: 2"}},
        ScanCase{"LongCompleteLineIsKept", {"x" + k64k + "\n"}, {"x" + k64k}}));

// ---------------------------------------------------------------------------
// Usage of one line

TEST(StreamLineUsage, CountsOnlyBothNumbersNotBothZero) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> usage;
  };
  const Case cases[] = {
      {R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":7}})", std::pair{5u, 7u}},
      {R"(data: {"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":7}})", std::pair{0u, 7u}},
      {R"(data:    {"usage":{"prompt_tokens":1,"completion_tokens":2}}  )", std::pair{1u, 2u}},
      {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2}}\r", std::pair{1u, 2u}},
      {R"(data: {"\u0075sage":{"prompt_tokens":3,"completion_tokens":4}})", std::pair{3u, 4u}},
      {R"(data: {"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":1}})",
       std::pair{18446744073709551615u, 1u}},
      {R"(data:{"usage":{"prompt_tokens":5,"completion_tokens":7}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":5}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":-1,"completion_tokens":7}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1.5,"completion_tokens":7}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":"1","completion_tokens":7}})", std::nullopt},
      {R"(data: {"usage":null})", std::nullopt},
      {R"(data: {"choices":[{"usage":{"prompt_tokens":1,"completion_tokens":1}}]})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":1}} x)", std::nullopt},
      {R"(: {"usage":{"prompt_tokens":1,"completion_tokens":1}})", std::nullopt},
      {R"(data: {"usage":{"prompt_tokens":9,"prompt_tokens":2,"completion_tokens":3}})", std::pair{2u, 3u}},
      {R"(data: {"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"prompt_tokens":3}})", std::nullopt},
      {"data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2},\"c\":\"\xff\"}", std::nullopt},
      {"data: [DONE]", std::nullopt},
      {"data: [DONE] ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = stream_line_usage(c.line);
    ASSERT_EQ(got.has_value(), c.usage.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->prompt, c.usage->first) << c.line;
      EXPECT_EQ(got->completion, c.usage->second) << c.line;
    }
  }
}

TEST(ProbeHost, TakesTheHostAloneOfTheUpstreamUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/v1", "api.example.com"},
      {"http://127.0.0.1:8080/v1", "127.0.0.1"},
      {"HTTPS://api.example.com/v1", "api.example.com"},
      {"hTTp://api.example.com", "api.example.com"},
      {"https://user:key@api.example.com:8443/v1", "api.example.com"},
      {"https://key@api.example.com/v1", "api.example.com"},
      {"https://user:p@ss@api.example.com/v1", "api.example.com"},
      {"http://[::1]:8000/v1", "[::1]"},
      {"https://api.example.com?api-version=1", "api.example.com"},
      {"https://api.example.com#top", "api.example.com"},
      {"api.example.com/v1", "api.example.com"},
      {"https://", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(probe_host(url), host) << url;
}

// ---------------------------------------------------------------------------
// End to end

std::string version_name(HttpVersion v) { return v == HttpVersion::Http1 ? "Http1" : "Http2"; }

std::string stream_body(std::string_view model, std::string_view content, std::string_view extra = "") {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}],"stream":true{}}})", model,
                     content, extra);
}

// The pieces' bytes, in order.
std::string joined(const std::vector<Piece>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p.data;
  return all;
}

std::vector<std::pair<std::string, std::string>> lower_pairs(const support::HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto [name, value] : headers) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(name, value);
  }
  return out;
}

class Streaming : public ::testing::TestWithParam<HttpVersion> {
 protected:
  HttpVersion version() const { return GetParam(); }

  support::HttpResult stream(const Proxy& proxy, std::string body, support::HeaderList headers = {},
                             std::function<bool(std::string_view)> on_body = {},
                             std::chrono::seconds timeout = 30s) const {
    support::HttpRequest request;
    request.version = version();
    request.method = "POST";
    request.url = proxy.url();
    request.headers = std::move(headers);
    request.headers.insert(request.headers.begin(), {"content-type", "application/json"});
    request.body = std::move(body);
    request.timeout = timeout;
    request.on_body = std::move(on_body);
    return support::http_request(request);
  }
};

struct ChunkingCase {
  const char* name;
  std::vector<Piece> pieces;
  std::string relayed;  // the usage event the proxy asked for taken out
  std::uint64_t prompt;
  std::uint64_t completion;
};

std::vector<ChunkingCase> chunkings() {
  const std::string usage = support::sse_usage_chunk(11, 22), done = support::sse_done();
  const std::string a = support::sse_chunk("Hel"), b = support::sse_chunk("lo");
  const std::string crlf_usage = "data: {\"usage\":{\"prompt_tokens\":4,\"completion_tokens\":6}}\r\n\r\n";
  const std::string unicode = "data: {\"x\":\"\xc3\xa9\"}\n\n";
  return {
      {"EventPerPiece", {{0ms, a}, {0ms, b}, {0ms, usage}, {0ms, done}}, a + b + done, 11, 22},
      {"AllInOnePiece", {{0ms, a + b + usage + done}}, a + b + done, 11, 22},
      {"UsageSplitAcrossPieces",
       {{0ms, a + usage.substr(0, 30)}, {5ms, usage.substr(30, 40)}, {5ms, usage.substr(70) + done}}, a + done, 11, 22},
      // Usage without "choices": not the usage-only chunk, so it goes on.
      {"CrLfLineEnds", {{0ms, crlf_usage}, {0ms, "data: [DONE]\r\n\r\n"}}, crlf_usage + "data: [DONE]\r\n\r\n", 4, 6},
      {"EveryUsageCounts", {{0ms, support::sse_usage_chunk(1, 2)}, {0ms, support::sse_usage_chunk(3, 4)}}, "", 4, 6},
      {"CommentsAndEventNames", {{0ms, ": keep-alive\n\nevent: message\n" + a}, {0ms, usage}},
       ": keep-alive\n\nevent: message\n" + a, 11, 22},
      {"NoUsage", {{0ms, a}, {0ms, done}}, a + done, 0, 0},
      {"UnicodeSplitMidCharacter", {{0ms, unicode.substr(0, 13)}, {0ms, unicode.substr(13)}, {0ms, usage}}, unicode, 11,
       22},
  };
}

TEST_P(Streaming, RelaysEveryOtherByteUnchangedAndCountsUsage) {
  for (const auto& c : chunkings()) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy;
    proxy.upstream.push(Reply::events(c.pieces));
    auto answer = stream(proxy, stream_body("gpt-x", "hello there"), {{"authorization", "Bearer up"}});
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.relayed);
    const std::vector<std::pair<std::string, std::string>> stream_headers{
        {"content-type", "text/event-stream"}, {"cache-control", "no-cache"}, {"x-accel-buffering", "no"}};
    auto got = lower_pairs(answer.headers);
    std::erase_if(got, [](const auto& h) { return h.first.starts_with("access-control") || h.first == "vary" ||
                                                  h.first == "transfer-encoding" || h.first == "date"; });
    EXPECT_EQ(got, stream_headers);

    auto received = proxy.upstream.wait_for_request(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->body,
              R"({"model":"gpt-x","messages":[{"role":"user","content":"hello there"}],"stream":true,)"
              R"("stream_options":{"include_usage":true}})");
    EXPECT_EQ(received->header("authorization"), "Bearer up");
    EXPECT_EQ(proxy.local.request_count(), 0u);

    StatsCounters expected;
    expected.remote_stream_requests = 1;
    expected.remote_stream_input_tokens = c.prompt;
    expected.remote_stream_output_tokens = c.completion;
    EXPECT_EQ(proxy.counters(), expected);
    EXPECT_EQ(proxy.model_stats("gpt-x"),
              (ModelStats{.requests = 0, .input_tokens = c.prompt, .output_tokens = c.completion, .stream_requests = 1}));
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::regex_match(
        records[1], std::regex(fmt::format(R"(Stream complete \(model=gpt-x elapsed=\d+\.\ds bytes={}\))", joined(c.pieces).size()))))
        << records[1];
  }
}

struct UsageEventCase {
  std::string name;
  std::vector<Piece> pieces;
  std::string options;  // the client's own request members
  std::string relayed;
  std::uint64_t prompt;
  std::uint64_t completion;
};

std::vector<UsageEventCase> usage_events() {
  const std::string a = support::sse_chunk("Hi"), usage = support::sse_usage_chunk(11, 22), done = support::sse_done();
  std::vector<UsageEventCase> cases{{"OnePiece", {{0ms, a + usage + done}}, "", a + done, 11, 22}};
  // In "data", after "data: ", inside the JSON, before its LF, before the blank line.
  for (std::size_t at : {std::size_t{1}, std::size_t{6}, std::size_t{40}, usage.size() - 2, usage.size() - 1}) {
    cases.push_back({fmt::format("SplitAt{}", at), {{0ms, a + usage.substr(0, at)}, {5ms, usage.substr(at) + done}}, "",
                     a + done, 11, 22});
  }
  auto crlf = [](std::string event) { return event.replace(event.size() - 2, 2, "\r\n\r\n"); };
  const std::string crlf_usage = crlf(usage);
  cases.push_back({"CrLfSplitBetweenCrAndLf",
                   {{0ms, crlf(a) + crlf_usage.substr(0, crlf_usage.size() - 3)},
                    {5ms, crlf_usage.substr(crlf_usage.size() - 3) + crlf(done)}},
                   "",
                   crlf(a) + crlf(done),
                   11,
                   22});
  cases.push_back({"ClientsOwnStreamOptions", {{0ms, a + usage + done}}, R"(,"stream_options":{"include_usage":true})",
                   a + usage + done, 11, 22});
  const std::string last = support::sse_event(
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":6}})");
  cases.push_back({"UsageInTheLastContentChunk", {{0ms, a + last}, {0ms, done}}, "", a + last + done, 5, 6});
  return cases;
}

TEST_P(Streaming, TheUsageChunkTheProxyAskedForStaysWithIt) {
  for (const auto& c : usage_events()) {
    SCOPED_TRACE(c.name);
    Proxy proxy;
    proxy.upstream.push(Reply::events(c.pieces));
    auto answer = stream(proxy, stream_body("gpt-x", "hello there", c.options));
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.relayed);
    StatsCounters expected;
    expected.remote_stream_requests = 1;
    expected.remote_stream_input_tokens = c.prompt;
    expected.remote_stream_output_tokens = c.completion;
    EXPECT_EQ(proxy.counters(), expected);
    auto model = proxy.model_stats("gpt-x");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->input_tokens, c.prompt);
    EXPECT_EQ(model->output_tokens, c.completion);
  }
}

TEST_P(Streaming, ChoosesTheDestinationLikeTheNonStreamingPaths) {
  struct Case {
    const char* name;
    std::string body;
    support::HeaderList headers;
    bool local;
    std::string forwarded;
    std::optional<std::string> record;
  };
  const std::string usage = R"(,"stream_options":{"include_usage":true})";
  const Case cases[] = {
      {"LocalModel", stream_body(kLocalModel, "hello there"), {}, true,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hello there"}],"stream":true)" +
           usage + "}",
       std::nullopt},
      {"FastRouting", stream_body("gpt-x", "list the files"), {}, true,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"list the files"}],"stream":true)" +
           usage + "}",
       "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/1"},
      {"BypassHeaderChangesNothing", stream_body("gpt-x", "list the files"), {{"x-tarnwick-bypass", "true"}}, true,
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"list the files"}],"stream":true)" +
           usage + "}",
       "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 1/1"},
      {"Unknown", stream_body("gpt-x", "hello there"), {}, false,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hello there"}],"stream":true)" + usage + "}",
       std::nullopt},
      {"ToolRoundTripUpstream", support::tool_round_trip_body("gpt-x", "hello there", R"(,"stream":true)"), {}, false,
       support::tool_round_trip_body("gpt-x", "hello there", R"(,"stream":true)" + usage), std::nullopt},
      {"ToolRoundTripFastRouting", support::tool_round_trip_body("gpt-x", "list the files", R"(,"stream":true)"), {},
       true, support::tool_round_trip_body(kLocalModel, "list the files", R"(,"stream":true)" + usage),
       "Fast routing: intent=SHELL conf=0.80 \u2192 local LLM, messages 5/5"},
      {"ClientStreamOptionsKept", stream_body("gpt-x", "hello there", R"(,"stream_options":{"include_usage":false})"),
       {}, false,
       R"({"model":"gpt-x","messages":[{"role":"user","content":"hello there"}],"stream":true,"stream_options":{"include_usage":false}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy;
    const std::vector<Piece> pieces{{0ms, support::sse_chunk("x")}, {0ms, support::sse_usage_chunk(2, 3)}};
    (c.local ? proxy.local : proxy.upstream).push(Reply::events(pieces));
    auto headers = c.headers;
    headers.push_back({"authorization", "Bearer secret"});
    auto answer = stream(proxy, c.body, headers);
    ASSERT_TRUE(answer.ok()) << answer.error;
    // The usage chunk goes to a client that chose stream_options itself.
    const bool own_options = c.body.find("stream_options") != std::string::npos;
    EXPECT_EQ(answer.body, own_options ? joined(pieces) : pieces[0].data);
    auto& fake = c.local ? proxy.local : proxy.upstream;
    EXPECT_EQ((c.local ? proxy.upstream : proxy.local).request_count(), 0u);
    auto received = fake.wait_for_request(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->body, c.forwarded);
    EXPECT_EQ(received->header_count("authorization"), c.local ? 0u : 1u);

    StatsCounters expected;
    (c.local ? expected.llm_stream_requests : expected.remote_stream_requests) = 1;
    (c.local ? expected.llm_stream_input_tokens : expected.remote_stream_input_tokens) = 2;
    (c.local ? expected.llm_stream_output_tokens : expected.remote_stream_output_tokens) = 3;
    EXPECT_EQ(proxy.counters(), expected);
    // The tokens go to the model the client named; the local count to the local model.
    const std::string client_model = c.body.substr(10, c.body.find('"', 10) - 10);
    auto model = proxy.model_stats(client_model);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->input_tokens, 2u);
    EXPECT_EQ(model->output_tokens, 3u);
    EXPECT_EQ(proxy.model_stats(c.local ? kLocalModel : client_model)->stream_requests, 1u);

    auto records = logs.messages(log::Level::Info, kServer);
    std::vector<std::string> fast;
    for (const auto& r : records)
      if (r.starts_with("Fast routing")) fast.push_back(r);
    EXPECT_EQ(fast, c.record ? std::vector<std::string>{*c.record} : std::vector<std::string>{});
    ASSERT_FALSE(records.empty());
    EXPECT_TRUE(records.back().starts_with("Stream complete (model=" + client_model + " ")) << records.back();
  }
}

TEST_P(Streaming, NothingButSystemMessagesFitsGoesUpstreamUnchanged) {
  for (bool with_system : {true, false}) {
    SCOPED_TRACE(with_system ? "with system" : "without system");
    support::LogCapture logs("info");
    Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.max_context = 100; });
    const std::string question = "list the files " + std::string(500, 'f');
    const std::string system = with_system ? R"({"role":"system","content":"sys"},)" : "";
    const std::string body = R"({"model":"gpt-x","messages":[)" + system + R"({"role":"user","content":")" + question +
                             R"("}],"stream":true})";
    auto answer = stream(proxy, body);
    ASSERT_TRUE(answer.ok()) << answer.error;
    auto received = proxy.upstream.wait_for_request(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->body, R"({"model":"gpt-x","messages":[)" + system + R"({"role":"user","content":")" + question +
                                  R"("}],"stream":true,"stream_options":{"include_usage":true}})");
    EXPECT_EQ(proxy.local.request_count(), 0u);
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1], fmt::format("Fast routing: intent=SHELL conf=0.80 \u2014 all {} messages exceed local budget, "
                                      "falling back to remote",
                                      with_system ? 2 : 1));
    EXPECT_EQ(proxy.counters().remote_stream_requests, 1u);
  }
}

TEST_P(Streaming, AnErrorStatusIsRelayedAsAnEventStream) {
  support::LogCapture logs("info");
  Proxy proxy;
  const std::string error_body = R"({"error":{"message":"invalid key"}})";
  proxy.upstream.push(Reply::json(401, error_body));
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.header("content-type"), "text/event-stream");
  EXPECT_EQ(answer.body, error_body);
  EXPECT_EQ(logs.messages(log::Level::Error, kServer),
            std::vector<std::string>{"Stream upstream returned non-2xx: 401 Unauthorized (model=gpt-x local=false)"});
  auto records = logs.messages(log::Level::Info, kServer);
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(records.back().starts_with("Stream complete (model=gpt-x ")) << records.back();
  StatsCounters expected;
  expected.remote_stream_requests = 1;
  EXPECT_EQ(proxy.counters(), expected);
}

TEST_P(Streaming, UnknownStatusesAndTheConfiguredSlashesStayAsTheyAre) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, const support::FakeLlmServer& up, auto&) { c.server.upstream_url = up.url("/v1/"); });
  proxy.upstream.push(Reply::events({{0ms, "data: nope\n\n"}}, 599));
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"), {{"authorization", "Bearer caf\xc3\xa9"}});
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 599);
  EXPECT_EQ(answer.body, "data: nope\n\n");
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->target, "/v1//chat/completions");
  EXPECT_EQ(received->header_count("authorization"), 0u) << "not plain text: dropped";
  EXPECT_EQ(logs.messages(log::Level::Error, kServer),
            std::vector<std::string>{"Stream upstream returned non-2xx: 599 <unknown status code> (model=gpt-x local=false)"});
}

// The client's transfer must fail (HTTP/1.1: no last chunk; HTTP/2: a reset)
// after what came before the cut. Over HTTP/2 this curl may drop the head
// and the data of a stream that is reset soon after; the HTTP server's
// raw-frame tests check that they are sent before the RST_STREAM.
void expect_cut_after(const support::HttpResult& answer, const std::string& sent, HttpVersion version) {
  EXPECT_FALSE(answer.ok()) << "the answer ended as if complete";
  if (version == HttpVersion::Http1) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, sent);
  } else {
    EXPECT_EQ(answer.curl_code, CURLE_HTTP2_STREAM) << answer.error;
    EXPECT_TRUE(sent.starts_with(answer.body)) << answer.body;
  }
}

TEST_P(Streaming, ACutStreamEndsTheClientsAnswerAbnormally) {
  support::LogCapture logs("info");
  Proxy proxy;
  Reply reply = Reply::events({{0ms, support::sse_chunk("a")}, {0ms, support::sse_chunk("b")}, {0ms, support::sse_done()}});
  reply.cut_after = 2;
  proxy.upstream.push(reply);
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"));
  const std::string sent = support::sse_chunk("a") + support::sse_chunk("b");
  expect_cut_after(answer, sent, version());
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      errors[0], std::regex(fmt::format(R"(Stream mid-response disconnect \(model=gpt-x elapsed=\d+\.\ds bytes={} )"
                                        R"(connect=false timeout=false\): request or response body error for url .+ → .+)",
                                        sent.size()))))
      << errors[0];
  EXPECT_EQ(proxy.counters().remote_stream_mid_errors, 1u);
  for (const auto& r : logs.messages(log::Level::Info, kServer)) EXPECT_FALSE(r.starts_with("Stream complete")) << r;
}

TEST_P(Streaming, AStreamThatStallsPastTheLimitIsCutWithATimeout) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 1; });
  proxy.upstream.push(Reply::events({{0ms, support::sse_chunk("a")}, {3000ms, support::sse_chunk("late")}}));
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"));
  expect_cut_after(answer, support::sse_chunk("a"), version());
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_search(errors[0], std::regex(R"(^Stream mid-response disconnect \(model=gpt-x elapsed=[1-9]\.\ds bytes=\d+ connect=false timeout=true\): )")))
      << errors[0];
  EXPECT_EQ(proxy.counters().remote_stream_mid_errors, 1u);
}

TEST_P(Streaming, AHealthyStreamOutlastsTheLimit) {
  support::LogCapture logs("info");
  // Each gap leaves 1.4 s to spare for a loaded machine; together they outlast the limit.
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 2; });
  std::vector<Piece> pieces;
  for (int i = 0; i < 5; ++i) pieces.push_back({600ms, support::sse_chunk(std::to_string(i))});
  const std::string content = joined(pieces);
  pieces.push_back({0ms, support::sse_usage_chunk(1, 5)});
  proxy.upstream.push(Reply::events(pieces));
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.body, content);
  EXPECT_TRUE(logs.messages(log::Level::Error, kServer).empty());
  EXPECT_EQ(proxy.counters().remote_stream_output_tokens, 5u);
}

TEST_P(Streaming, AHeadThatComesTooLateIsATimeout) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 1; });
  proxy.upstream.push(Reply::silent());
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_GE(errors.size(), 1u);
  // At the limit, or later on a loaded machine.
  EXPECT_TRUE(std::regex_search(errors[0], std::regex(R"(^Stream connect failed \(model=gpt-x elapsed=[1-9]\.)"))) << errors[0];
  EXPECT_NE(errors[0].find(" connect=false timeout=true body=false decode=false): "), std::string::npos) << errors[0];
}

TEST_P(Streaming, ARefusedUpstreamIsProbedAndAnswered502) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_url = "http://127.0.0.1:9/v1"; });
  auto answer = stream(proxy, stream_body("gpt-x", "hello"), {{"authorization", "Bearer k"}});
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body,
            R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: error sending )"
            R"x(request for url (http://127.0.0.1:9/v1/chat/completions)"}})x");
  StatsCounters expected;
  expected.remote_stream_requests = 1;
  EXPECT_EQ(proxy.counters(), expected);

  // The probe runs on its own; its record comes when it is done.
  std::vector<std::string> errors;
  const auto until = std::chrono::steady_clock::now() + 30s;  // a margin for a loaded machine
  while (errors.size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    errors = logs.messages(log::Level::Error, kServer);
  }
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      errors[0],
      std::regex(R"(Stream connect failed \(model=gpt-x elapsed=\d+\.\ds body_bytes=~5 connect=true timeout=false )"
                 R"(body=false decode=false\): error sending request for url \(http://127\.0\.0\.1:9/v1/chat/completions\) → .+ \| debug: .+)")))
      << errors[0];
  // The host alone, on the probe's own port.
  EXPECT_TRUE(errors[1].starts_with("TCP probe 127.0.0.1:443 \u2192 ")) << errors[1];
}

TEST_P(Streaming, ARefusedLocalServerIsNotProbed) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions"; });
  auto answer = stream(proxy, stream_body(kLocalModel, "hello"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("Upstream error: Failed to call upstream: error sending request for url (http://127.0.0.1:9/"),
            std::string::npos)
      << answer.body;
  std::this_thread::sleep_for(300ms);
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      errors[0], std::regex(R"(Local LLM stream failed \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=\d+\.\ds connect=true )"
                            R"(timeout=false\): error sending request for url .+)")))
      << errors[0];
  EXPECT_EQ(proxy.counters().llm_stream_requests, 1u);
}

TEST_P(Streaming, AClientThatLeavesCancelsTheUpstreamTransfer) {
  support::LogCapture logs("info");
  Proxy proxy;
  proxy.upstream.push(Reply::events({{0ms, support::sse_chunk("first")}, {10'000ms, support::sse_chunk("never")}}));
  const auto started = std::chrono::steady_clock::now();
  auto answer = stream(proxy, stream_body("gpt-x", "hello there"), {}, [](std::string_view) { return false; });
  EXPECT_FALSE(answer.ok());
  // The fake sees its connection closed long before its next piece is due.
  EXPECT_TRUE(proxy.upstream.wait_for_disconnects(1, 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(logs.messages(log::Level::Error, kServer).empty());
  for (const auto& r : logs.messages(log::Level::Info, kServer)) EXPECT_FALSE(r.starts_with("Stream complete")) << r;
  EXPECT_EQ(proxy.counters().remote_stream_mid_errors, 0u);
}

TEST_P(Streaming, ASlowClientHoldsTheUpstreamBack) {
  Proxy proxy;
  // 96 MiB in 64 KiB pieces: far more than the socket buffers between the
  // fake and the client can hold.
  const std::size_t count = 1536;
  const std::string piece = "data: " + std::string(64 * 1024 - 7, 'x') + "\n";
  std::vector<Piece> pieces(count, Piece{0ms, piece});
  proxy.upstream.push(Reply::events(pieces));
  std::atomic<std::size_t> received{0};
  std::atomic<std::size_t> written_while_held{0};
  bool held = false;
  // A guard: 96 MiB through sanitized code took 60 s on a loaded machine.
  constexpr auto guard = 600s;
  auto answer = stream(
      proxy, stream_body("gpt-x", "hello there"), {},
      [&](std::string_view bytes) {
        if (!held) {
          held = true;
          std::this_thread::sleep_for(1500ms);  // the client stops reading for a while
          written_while_held = proxy.upstream.pieces_written();
        }
        received += bytes.size();
        return true;
      },
      guard);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(received.load(), count * piece.size());
  EXPECT_LT(written_while_held.load(), count / 2) << "the upstream went on while the client read nothing";
  EXPECT_EQ(proxy.upstream.pieces_written(), count);
}

INSTANTIATE_TEST_SUITE_P(Protocols, Streaming, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2PriorKnowledge),
                         [](const auto& info) { return version_name(info.param); });

}  // namespace
}  // namespace tarnwick::server
