// The non-streaming chat protocol end to end: a real client over loopback
// sockets, the proxy's router served in-process, fake upstream and local LLM
// servers that record every request byte for byte.
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_types/body.hpp"
#include "api_types/helpers.hpp"
#include "api_types/write.hpp"
#include "server/pipeline_path.hpp"
#include "server/proxy.hpp"
#include "support/chat_messages.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

using support::HttpVersion;
using support::Reply;
using testing::Proxy;

constexpr std::string_view kServer = "tarnwick::server";
const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// A client body with a member the types do not know, and what the proxy
// writes of it.
std::string body_for(std::string_view model, std::string_view content) {
  return fmt::format(
      R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}],"temperature":0.5,"max_tokens":64,"user":"dropped"}})",
      model, content);
}
std::string written_for(std::string_view model, std::string_view content) {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}],"temperature":0.5,"max_tokens":64}})",
                     model, content);
}

std::string round_trip_for(std::string_view model, std::string_view question) {
  return support::tool_round_trip_body(model, question);
}

// Header names of a recorded request, lower-cased, in order.
std::vector<std::string> header_names(const support::ReceivedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Announces 1000 bytes, sends 10, closes.
Reply cut_reply() {
  Reply reply = Reply::json(200, std::string(1000, 'x'));
  reply.cut_after = 10;
  return reply;
}

std::string version_name(HttpVersion v) { return v == HttpVersion::Http1 ? "Http1" : "Http2"; }

// ---------------------------------------------------------------------------
// Dispatch: where each request goes, what reaches it, what the client gets and
// what is counted.

enum class Destination { Upstream, Local, Pipeline };

struct DispatchCase {
  const char* name;
  std::string body;
  support::HeaderList headers;
  Destination destination;
  std::string forwarded;  // the exact body the destination receives
  StatsCounters delta;    // from zero, with the fake's usage of 3 and 5
};

struct DispatchParam {
  HttpVersion version;
  DispatchCase c;
};

void PrintTo(const DispatchParam& p, std::ostream* os) { *os << version_name(p.version) << "/" << p.c.name; }

// One request with its tokens (the fake's usage of 3 and 5 unless given) in
// the counters of one destination.
using Counter = std::uint64_t StatsCounters::*;
struct Destined {
  Counter requests, input, output;
};
constexpr Destined kBypass{&StatsCounters::remote_bypass_requests, &StatsCounters::remote_input_tokens,
                           &StatsCounters::remote_output_tokens};
constexpr Destined kLlm{&StatsCounters::llm_requests, &StatsCounters::llm_input_tokens,
                        &StatsCounters::llm_output_tokens};
constexpr Destined kRemote{&StatsCounters::remote_requests, &StatsCounters::remote_input_tokens,
                           &StatsCounters::remote_output_tokens};
StatsCounters delta(Destined to, std::uint64_t prompt = 3, std::uint64_t completion = 5) {
  StatsCounters d;
  d.*to.requests = 1;
  d.*to.input = prompt;
  d.*to.output = completion;
  return d;
}
StatsCounters bypass_delta() { return delta(kBypass); }
StatsCounters llm_delta() { return delta(kLlm); }
StatsCounters remote_delta() { return delta(kRemote); }

std::vector<DispatchCase> dispatch_cases() {
  const std::string plain = body_for("gpt-x", "hello there");
  return {
      {"BypassLowerCase", plain, {{"x-tarnwick-bypass", "true"}}, Destination::Upstream,
       written_for("gpt-x", "hello there"), bypass_delta()},
      {"BypassMixedCase", plain, {{"x-tarnwick-bypass", "tRuE"}}, Destination::Upstream,
       written_for("gpt-x", "hello there"), bypass_delta()},
      {"BypassBeatsTheLocalModel", body_for(kLocalModel, "list the files"), {{"X-Tarnwick-Bypass", "TRUE"}},
       Destination::Upstream, written_for(kLocalModel, "list the files"), bypass_delta()},
      {"BypassYesIsNotBypass", plain, {{"x-tarnwick-bypass", "yes"}}, Destination::Pipeline,
       written_for("gpt-x", "hello there"), remote_delta()},
      {"BypassOneIsNotBypass", plain, {{"x-tarnwick-bypass", "1"}}, Destination::Pipeline,
       written_for("gpt-x", "hello there"), remote_delta()},
      {"BypassWithMoreIsNotBypass", plain, {{"x-tarnwick-bypass", "truex"}}, Destination::Pipeline,
       written_for("gpt-x", "hello there"), remote_delta()},
      {"LocalModel", body_for(kLocalModel, "hello there"), {}, Destination::Local,
       written_for(kLocalModel, "hello there"), llm_delta()},
      {"LocalModelOtherCaseIsNotLocal", body_for("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "hello there"), {},
       Destination::Pipeline, written_for("QWEN2-VL-7B-INSTRUCT-Q4_K_M", "hello there"), remote_delta()},
      // SHELL at 0.8 meets the default threshold of 0.8 exactly.
      {"FastRoutingShell", body_for("gpt-x", "list the files"), {}, Destination::Local,
       written_for(kLocalModel, "list the files"), llm_delta()},
      {"FastRoutingMeta", body_for("gpt-x", "who are you"), {}, Destination::Local,
       written_for(kLocalModel, "who are you"), llm_delta()},
      {"PipelineForUnknown", plain, {}, Destination::Pipeline, written_for("gpt-x", "hello there"), remote_delta()},
      {"BypassToolRoundTrip", round_trip_for("gpt-x", "hello there"), {{"x-tarnwick-bypass", "true"}},
       Destination::Upstream, round_trip_for("gpt-x", "hello there"), bypass_delta()},
      {"LocalModelToolRoundTrip", round_trip_for(kLocalModel, "hello there"), {}, Destination::Local,
       round_trip_for(kLocalModel, "hello there"), llm_delta()},
      {"FastRoutingToolRoundTrip", round_trip_for("gpt-x", "list the files"), {}, Destination::Local,
       round_trip_for(kLocalModel, "list the files"), llm_delta()},
      {"PipelineToolRoundTrip", round_trip_for("gpt-x", "hello there"), {}, Destination::Pipeline,
       round_trip_for("gpt-x", "hello there"), remote_delta()},
  };
}

std::vector<DispatchParam> dispatch_params() {
  std::vector<DispatchParam> out;
  for (HttpVersion v : {HttpVersion::Http1, HttpVersion::Http2PriorKnowledge})
    for (auto& c : dispatch_cases()) out.push_back({v, c});
  return out;
}

class Dispatch : public ::testing::TestWithParam<DispatchParam> {};

TEST_P(Dispatch, SendsTheRequestToItsDestination) {
  const auto& [version, c] = GetParam();
  Proxy proxy;
  auto answer = proxy.chat(c.body, c.headers, version);
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header_all("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(answer.body, support::chat_completion_body("OK"));
  EXPECT_EQ(proxy.processed(), 1u);
  EXPECT_EQ(proxy.counters(), c.delta);

  switch (c.destination) {
    case Destination::Upstream:
      ASSERT_EQ(proxy.upstream.request_count(), 1u);
      EXPECT_EQ(proxy.local.request_count(), 0u);
      break;
    case Destination::Local:
      ASSERT_EQ(proxy.local.request_count(), 1u);
      EXPECT_EQ(proxy.upstream.request_count(), 0u);
      break;
    case Destination::Pipeline:
      // The pipeline asks the local server to classify, then goes upstream.
      ASSERT_EQ(proxy.upstream.request_count(), 1u);
      EXPECT_EQ(proxy.local.request_count(), 1u);
      break;
  }
  const auto& fake = c.destination == Destination::Local ? proxy.local : proxy.upstream;
  auto received = fake.requests().back();
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/v1/chat/completions");
  EXPECT_EQ(received.body, c.forwarded);
  EXPECT_EQ(header_names(received), sorted({"host", "content-type", "content-length"}));
  EXPECT_EQ(received.header("content-type"), "application/json");
}

INSTANTIATE_TEST_SUITE_P(Cases, Dispatch, ::testing::ValuesIn(dispatch_params()),
                         [](const auto& info) { return version_name(info.param.version) + "_" + info.param.c.name; });

// ---------------------------------------------------------------------------
// The summary record and the processed count

TEST(ChatHandler, LogsASummaryOfEveryRequest) {
  struct Case {
    std::string body;
    support::HeaderList headers;
    std::string record;
  };
  const Case cases[] = {
      {body_for("gpt-x", "hello there"), {}, "Chat completion request: model=gpt-x, messages=1, stream=false, bypass=false"},
      {body_for("gpt-x", "hello there"), {{"x-tarnwick-bypass", "True"}},
       "Chat completion request: model=gpt-x, messages=1, stream=false, bypass=true"},
      {R"({"model":"m","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],"stream":false})",
       {}, "Chat completion request: model=m, messages=2, stream=false, bypass=false"},
      {R"({"model":"m","messages":[],"stream":true})", {{"x-tarnwick-bypass", "true"}},
       "Chat completion request: model=m, messages=0, stream=true, bypass=true"},
      // A model name cannot break the record's line nor turn the text after it around.
      {R"({"model":"a\u2028b\u2029c\u202ed\u2066e","messages":[{"role":"user","content":"u"}]})", {},
       R"(Chat completion request: model=a\u{2028}b\u{2029}c\u{202e}d\u{2066}e, messages=1, stream=false, bypass=false)"},
  };
  for (const auto& c : cases) {
    support::LogCapture logs("info");
    Proxy proxy;
    auto answer = proxy.chat(c.body, c.headers);
    ASSERT_TRUE(answer.ok()) << answer.error;
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_FALSE(records.empty()) << c.record;
    EXPECT_EQ(records.front(), c.record);
    EXPECT_EQ(proxy.processed(), 1u);
  }
}

TEST(ChatHandler, ARejectedBodyIsNeitherCountedNorLogged) {
  support::LogCapture logs("trace");
  Proxy proxy;
  auto answer = proxy.chat(R"({"model":"m"})");
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(proxy.processed(), 0u);
  EXPECT_TRUE(logs.messages(log::Level::Info, kServer).empty());
}

TEST(ChatHandler, FailedRequestsAreStillCounted) {
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_url = "http://127.0.0.1:9/v1"; });
  for (int i = 0; i < 3; ++i) {
    auto answer = proxy.chat(body_for("gpt-x", "hello"), {{"x-tarnwick-bypass", "true"}});
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 502);
  }
  EXPECT_EQ(proxy.processed(), 3u);
  EXPECT_EQ(proxy.counters(), StatsCounters{});
}

// ---------------------------------------------------------------------------
// Authorization

TEST(Authorization, PassedToTheUpstreamExactlyAsSentWhenPlain) {
  struct Case {
    const char* name;
    support::HeaderList headers;
    std::optional<std::string> forwarded;
  };
  const Case cases[] = {
      {"Bearer", {{"authorization", "Bearer sk-test-123"}}, "Bearer sk-test-123"},
      {"NoSchemeCheck", {{"Authorization", "token  with  spaces"}}, "token  with  spaces"},
      {"TabKept", {{"authorization", "Bearer\tx"}}, "Bearer\tx"},
      {"NonAsciiDropped", {{"authorization", "Bearer caf\xc3\xa9"}}, std::nullopt},
      {"FirstOfTwo", {{"authorization", "Bearer one"}, {"authorization", "Bearer two"}}, "Bearer one"},
      {"Absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    for (bool bypass : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (bypass ? " bypass" : " pipeline"));
      Proxy proxy;
      auto headers = c.headers;
      if (bypass) headers.push_back({"x-tarnwick-bypass", "true"});
      auto answer = proxy.chat(body_for("gpt-x", "hello there"), headers);
      ASSERT_TRUE(answer.ok()) << answer.error;
      EXPECT_EQ(answer.status, 200);
      auto received = proxy.upstream.wait_for_request(0);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->header_count("authorization"), c.forwarded ? 1u : 0u);
      EXPECT_EQ(received->header("authorization"), c.forwarded);
    }
  }
}

TEST(Authorization, AnEmptyValueIsPassedOnEmpty) {
  Proxy proxy;
  const std::string body = body_for("gpt-x", "hi");
  support::RawSocket socket(proxy.port());
  ASSERT_TRUE(socket.connected());
  ASSERT_TRUE(socket.send(fmt::format("POST /v1/chat/completions HTTP/1.1\r\nhost: 127.0.0.1\r\n"
                                      "content-type: application/json\r\nauthorization:\r\n"
                                      "x-tarnwick-bypass: true\r\ncontent-length: {}\r\n\r\n{}",
                                      body.size(), body)));
  EXPECT_NE(socket.read_until("\r\n\r\n", std::chrono::seconds(20)).find(" 200 "), std::string::npos);
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->header_count("authorization"), 1u);
  EXPECT_EQ(received->header("authorization"), "");
}

TEST(Authorization, NeverReachesTheLocalServerNorAnyRecord) {
  const std::string secret = "Bearer sk-secret-value-4711";
  support::LogCapture logs("trace");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 1; });
  const support::HeaderList auth{{"authorization", secret}};
  auto bypass = auth;
  bypass.push_back({"x-tarnwick-bypass", "true"});
  const std::string stream_upstream = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";
  const std::string stream_local =
      R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hello"}],"stream":true})";
  // Every road: the local model, fast routing, the pipeline (whose classifier
  // asks the local server), bypass, both kinds of stream.
  EXPECT_EQ(proxy.chat(body_for(kLocalModel, "hello"), auth).status, 200);
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "list the files"), auth).status, 200);
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "hello there"), auth).status, 200);
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "hello there"), bypass).status, 200);
  EXPECT_EQ(proxy.chat(stream_upstream, auth).status, 200);
  EXPECT_EQ(proxy.chat(stream_local, auth).status, 200);
  // And their failures, whose records carry the most detail.
  proxy.upstream.push(Reply::silent());
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "hello there"), bypass).status, 502);
  proxy.upstream.push(Reply::silent());
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "hello there"), auth).status, 502);
  proxy.local.push(Reply::silent());
  EXPECT_EQ(proxy.chat(body_for(kLocalModel, "hello"), auth).status, 502);
  proxy.upstream.push(cut_reply());
  EXPECT_EQ(proxy.chat(body_for("gpt-x", "hello there"), auth).status, 502);
  proxy.upstream.push(Reply::silent());
  EXPECT_EQ(proxy.chat(stream_upstream, auth).status, 502);

  ASSERT_EQ(proxy.local.request_count(), 7u);
  for (const auto& r : proxy.local.requests()) {
    EXPECT_EQ(r.header_count("authorization"), 0u) << r.body;
    EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
  }
  ASSERT_EQ(proxy.upstream.request_count(), 7u);
  for (const auto& r : proxy.upstream.requests()) EXPECT_EQ(r.header("authorization"), secret);

  // The pipeline forward's, the local forward's and the stream's failure records.
  EXPECT_GE(logs.messages(log::Level::Error, kServer).size(), 3u) << "the failures were logged";
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("sk-secret"), std::string::npos) << record.message;
}

// ---------------------------------------------------------------------------
// The bypass forward

struct AnswerCase {
  const char* name;
  Reply reply;
  std::uint64_t prompt;      // counted, when counted at all
  std::uint64_t completion;
  bool json;                 // the local and pipeline forwards count only JSON
};

std::vector<AnswerCase> answer_cases() {
  return {
      {"Usage", Reply::json(200, support::chat_completion_body("hi", "m", 12, 7)), 12, 7, true},
      {"ErrorStatusWithJson", Reply::json(401, R"({"error":{"message":"bad key"}})"), 0, 0, true},
      {"ServerErrorWithoutUsage", Reply::json(500, R"({"error":"model not loaded"})"), 0, 0, true},
      {"HtmlPage", Reply::text(503, "<html>down</html>", "text/html"), 0, 0, false},
      {"EmptyBody", Reply::text(200, ""), 0, 0, false},
      {"PromptOnly", Reply::json(200, R"({"usage":{"prompt_tokens":12}})"), 12, 0, true},
      {"NegativeAndFraction", Reply::json(200, R"({"usage":{"prompt_tokens":-1,"completion_tokens":12.5}})"), 0, 0, true},
      {"WholeFloat", Reply::json(200, R"({"usage":{"prompt_tokens":12.0,"completion_tokens":"3"}})"), 0, 0, true},
      {"NullUsage", Reply::json(200, R"({"usage":null})"), 0, 0, true},
      {"SurroundingWhitespace", Reply::json(200, " \n{\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":1}}\n"), 2, 1,
       true},
      {"TrailingGarbage", Reply::json(200, R"({"usage":{"prompt_tokens":2,"completion_tokens":1}} x)"), 0, 0, false},
      {"Large", Reply::json(200, support::chat_completion_body(std::string(300000, 'z'), "m", 1, 2)), 1, 2, true},
  };
}

// What the client must get: the status and body as they came, and only
// "application/json" as the content type.
void expect_passed_through(const support::HttpResult& answer, const Reply& reply) {
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, static_cast<long>(reply.status));
  EXPECT_EQ(answer.header_all("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(answer.body, reply.body);
}

TEST(Bypass, PassesTheAnswerThroughAndCountsItsUsage) {
  for (const auto& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    Proxy proxy;
    Reply reply = c.reply;
    reply.headers.push_back({"x-request-id", "req-1"});
    reply.headers.push_back({"set-cookie", "a=b"});
    proxy.upstream.push(reply);
    auto answer = proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}});
    expect_passed_through(answer, c.reply);
    EXPECT_FALSE(answer.header("x-tarnwick-request-id"));
    EXPECT_FALSE(answer.header("set-cookie"));
    EXPECT_FALSE(answer.header("x-request-id"));
    EXPECT_EQ(proxy.counters(), delta(kBypass, c.prompt, c.completion));
    EXPECT_EQ(proxy.model_stats("gpt-x"), (ModelStats{.requests = 1, .input_tokens = c.prompt, .output_tokens = c.completion}));
  }
}

TEST(Bypass, FailuresAreUpstreamErrorsWithoutRecordOrCount) {
  support::LogCapture logs("trace");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 1; });
  const std::string url = proxy.upstream.url("/v1/chat/completions");
  struct Case {
    Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {Reply::silent(), "Upstream error: Failed to call upstream: error sending request for url (" + url + ")"},
      {cut_reply(),
       "Upstream error: Failed to read upstream response: request or response body error for url (" + url + ")"},
  };
  for (const auto& c : cases) {
    proxy.upstream.push(c.reply);
    auto answer = proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}});
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body, R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message + R"("}})");
  }
  EXPECT_EQ(proxy.counters(), StatsCounters{});
  EXPECT_TRUE(proxy.state().stats->read([](const Stats& s) { return s.per_model().empty(); }));
  std::vector<std::string> server_records;
  for (const auto& r : logs.records())
    if (r.target == kServer && !r.message.starts_with("Chat completion request:")) server_records.push_back(r.message);
  EXPECT_EQ(server_records, std::vector<std::string>{});
}

TEST(Bypass, UrlKeepsTheConfiguredSlashes) {
  Proxy proxy([](config::Config& c, const support::FakeLlmServer& up, auto&) { c.server.upstream_url = up.url("/v1/"); });
  auto answer = proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}});
  ASSERT_TRUE(answer.ok()) << answer.error;
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->target, "/v1//chat/completions");
}

// The chat path goes into the upstream URL's path, before its query and
// fragment, on all three roads to the upstream.
TEST(UpstreamUrl, TheChatPathGoesBeforeAQueryOrFragment) {
  struct Case {
    const char* name;
    std::string base;    // after the fake's address
    std::string target;  // what reaches the upstream
  };
  const Case cases[] = {
      {"Query", "/v1?api-version=2024-06-01", "/v1/chat/completions?api-version=2024-06-01"},
      {"QueryWithSlashes", "/v1?next=/a/b", "/v1/chat/completions?next=/a/b"},
      {"Fragment", "/v1#part", "/v1/chat/completions"},
      {"QueryThenFragment", "/v1?a=1#x?y", "/v1/chat/completions?a=1"},
      {"TrailingSlashKept", "/v1/?a=1", "/v1//chat/completions?a=1"},
      {"NoQuery", "/openai/v1", "/openai/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy([&](config::Config& config, const support::FakeLlmServer& up, auto&) {
      config.server.upstream_url = up.url(c.base);
    });
    ASSERT_TRUE(proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}}).ok());
    ASSERT_TRUE(proxy.chat(body_for("gpt-x", "hello there")).ok());
    ASSERT_TRUE(proxy.chat(R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})").ok());
    for (std::size_t road = 0; road < 3; ++road) {
      auto received = proxy.upstream.wait_for_request(road);
      ASSERT_TRUE(received) << road;
      EXPECT_EQ(received->target, c.target) << road;
    }
  }
}

// With `upstream_url` on a port where nothing listens, every road fails to
// connect: "/stats" shows the URL as `shown_base`, the answers and records
// the request's URL as `shown_chat`, and none of them `secret`.
void expect_shown_hidden(const std::string& upstream_url, std::string_view shown_base, std::string_view shown_chat,
                         std::string_view secret) {
  using namespace std::chrono_literals;
  support::LogCapture logs("info");
  Proxy proxy([&](config::Config& c, auto&, auto&) { c.server.upstream_url = upstream_url; });
  const std::string failed =
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: error sending )" +
      fmt::format(R"x(request for url ({})"}}}})x", shown_chat);
  const std::string bodies[] = {body_for("gpt-x", "hi"), body_for("gpt-x", "hello there"),
                                R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})"};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    auto answer = proxy.chat(bodies[i], i == 0 ? support::HeaderList{{"x-tarnwick-bypass", "true"}} : support::HeaderList{});
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 502) << i;
    EXPECT_EQ(answer.body, failed) << i;
  }
  auto stats = support::http_request(HttpVersion::Http1, "GET", proxy.url("/stats"));
  ASSERT_TRUE(stats.ok()) << stats.error;
  EXPECT_NE(stats.body.find(fmt::format(R"("upstream":"{}")", shown_base)), std::string::npos) << stats.body;
  EXPECT_EQ(stats.body.find(secret), std::string::npos) << stats.body;

  // The stream's failure starts the probe; its record is the last to come.
  auto probed = [&] {
    for (const auto& r : logs.records())
      if (r.message.starts_with("TCP probe ")) return true;
    return false;
  };
  EXPECT_TRUE(support::eventually(probed, 60s));  // a guard for a loaded machine
  std::size_t naming_the_url = 0;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    if (r.message.find(shown_chat) != std::string::npos) ++naming_the_url;
  }
  // "Non-stream connect failed" and "Stream connect failed" (twice: its text and its debug form).
  EXPECT_EQ(naming_the_url, 2u);
}

// A password in the upstream URL reaches the upstream as written, and no
// answer, record or "/stats" shows it.
TEST(UpstreamUrl, APasswordIsSentAsWrittenAndShownHidden) {
  expect_shown_hidden("http://user:s3cret@127.0.0.1:9/v1", "http://user:***@127.0.0.1:9/v1",
                      "http://user:***@127.0.0.1:9/v1/chat/completions", "s3cret");
  Proxy proxy([](config::Config& c, const support::FakeLlmServer& up, auto&) {
    c.server.upstream_url = "http://user:s3cret@" + up.url("/v1").substr(std::string_view("http://").size());
  });
  ASSERT_TRUE(proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}}).ok());
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->header("authorization"), "Basic dXNlcjpzM2NyZXQ=");  // user:s3cret
}

// So does a credential in its query, beside parameters that are no secret.
TEST(UpstreamUrl, AKeyInTheQueryIsSentAsWrittenAndShownHidden) {
  expect_shown_hidden("http://127.0.0.1:9/v1?api_key=s3cret&model=m&X-Auth-Token=s3cret",
                      "http://127.0.0.1:9/v1?api_key=***&model=m&X-Auth-Token=***",
                      "http://127.0.0.1:9/v1/chat/completions?api_key=***&model=m&X-Auth-Token=***", "s3cret");
  Proxy proxy([](config::Config& c, const support::FakeLlmServer& up, auto&) {
    c.server.upstream_url = up.url("/v1?api_key=s3cret&model=m&X-Auth-Token=s3cret");
  });
  ASSERT_TRUE(proxy.chat(body_for("gpt-x", "hi"), {{"x-tarnwick-bypass", "true"}}).ok());
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->target, "/v1/chat/completions?api_key=s3cret&model=m&X-Auth-Token=s3cret");
}

// ---------------------------------------------------------------------------
// Local forwarding

TEST(ForwardLocal, PassesTheAnswerThroughAndCountsOnlyJson) {
  for (const auto& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy;
    Reply reply = c.reply;
    reply.headers.push_back({"x-request-id", "req-1"});
    proxy.local.push(reply);
    auto answer = proxy.chat(body_for(kLocalModel, "hi"), {{"authorization", "Bearer k"}});
    expect_passed_through(answer, c.reply);
    EXPECT_FALSE(answer.header("x-tarnwick-request-id"));
    EXPECT_EQ(proxy.counters(), c.json ? delta(kLlm, c.prompt, c.completion) : StatsCounters{});
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(std::regex_match(records[1], std::regex(R"(Local LLM complete \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=\d+\.\ds\))")))
        << records[1];
  }
}

TEST(ForwardLocal, FailuresAreLoggedWithTheirClassesAndAnsweredAs502) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the local server refuses connections
    std::string message_prefix;
    std::optional<std::string> record;  // a regular expression; none: no record
  };
  const Case cases[] = {
      {"Refused", std::nullopt, "Upstream error: Failed to call local LLM: error sending request for url (http://127.0.0.1:9/",
       R"(Local LLM failed \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=\d+\.\ds connect=true timeout=false\): error sending request for url \(http://127\.0\.0\.1:9/v1/chat/completions\) → .*)"},
      {"Silent", Reply::silent(), "Upstream error: Failed to call local LLM: error sending request for url (",
       R"(Local LLM failed \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=\d+\.\ds connect=false timeout=true\): error sending request for url .*)"},
      {"CutBody", cut_reply(),
       "Upstream error: Failed to read local LLM response: request or response body error for url (", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy([&](config::Config& config, auto&, auto&) {
      config.server.upstream_timeout_secs = 1;
      if (!c.reply) config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    });
    if (c.reply) proxy.local.push(*c.reply);
    auto answer = proxy.chat(body_for(kLocalModel, "hi"));
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.header_all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(answer.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":")" + c.message_prefix)) << answer.body;
    EXPECT_EQ(answer.body.find(" → "), std::string::npos) << "the client sees the first link only";
    EXPECT_EQ(proxy.counters(), StatsCounters{});
    auto errors = logs.messages(log::Level::Error, kServer);
    if (c.record) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(std::regex_match(errors[0], std::regex(*c.record))) << errors[0];
    } else {
      EXPECT_TRUE(errors.empty());
    }
    EXPECT_EQ(logs.messages(log::Level::Info, kServer).size(), 1u) << "no completion record";
  }
}

TEST(ForwardLocal, AnInvalidEndpointFailsAsASendFailure) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.endpoint = "not a url"; });
  auto answer = proxy.chat(body_for(kLocalModel, "hi"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  EXPECT_TRUE(answer.body.find("Failed to call local LLM: ") != std::string::npos) << answer.body;
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Local LLM failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed=")) << errors[0];
}

// The local server's answer to a classification request.
Reply classification(std::string_view intent, double confidence) {
  return Reply::json(200, support::chat_completion_body(
                              fmt::format(R"({{"intent":"{}","confidence":{},"reasoning":"r"}})", intent, confidence)));
}

// ---------------------------------------------------------------------------
// Fast routing

TEST(FastRouting, FitsTheConversationAndKeepsEveryOtherField) {
  support::LogCapture logs("info");
  // A budget of 4 * 300 = 1200 bytes: the newest user message and the
  // assistant's answer fit, the old long question does not.
  Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.max_context = 400; });
  const std::string old_question(1000, 'q');
  const std::string body =
      R"({"model":"gpt-x","messages":[{"role":"system","content":"be brief"},{"role":"user","content":")" +
      old_question +
      R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"now list the files"}],)"
      R"("temperature":0.25,"top_p":0.5,"max_tokens":9,"tools":[{"type":"function","function":{"name":"ls","description":"d","parameters":{"b":1,"a":2}}}],"tool_choice":"auto","stop":["x"]})";
  auto answer = proxy.chat(body, {{"authorization", "Bearer k"}});
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto received = proxy.local.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body,
            R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"system","content":"be brief"},)"
            R"({"role":"user","content":"now list the files"}],"temperature":0.25,"top_p":0.5,"max_tokens":9,)"
            R"("tools":[{"type":"function","function":{"name":"ls","description":"d","parameters":{"a":2,"b":1}}}],"tool_choice":"auto","stop":["x"]})");
  EXPECT_EQ(received->header_count("authorization"), 0u);
  auto records = logs.messages(log::Level::Info, kServer);
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[1], "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 2/4");
  EXPECT_EQ(proxy.model_stats(kLocalModel), (ModelStats{.requests = 1, .input_tokens = 3, .output_tokens = 5}));
  EXPECT_FALSE(proxy.model_stats("gpt-x"));
}

TEST(FastRouting, NothingButSystemMessagesFitsFallsBackToThePipelineUnchanged) {
  // A developer prompt counts as a system one: alone it is no conversation.
  const std::pair<const char*, std::string> prompts[] = {
      {"with system", R"({"role":"system","content":"sys"},)"},
      {"with developer", R"({"role":"developer","content":"dev"},)"},
      {"without system", ""},
  };
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2PriorKnowledge}) {
    for (const auto& [name, system] : prompts) {
      const bool with_system = !system.empty();
      SCOPED_TRACE(version_name(version) + " " + name);
      support::LogCapture logs("info");
      Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.max_context = 100; });
      // The pipeline's classifier sends it upstream.
      proxy.local.push(classification("ARCHITECTURE", 0.95));
      const std::string question = "list the files " + std::string(500, 'f');
      const std::string body = R"({"model":"gpt-x","messages":[)" + system + R"({"role":"user","content":")" + question +
                               R"("}],"max_tokens":5})";
      auto answer = proxy.chat(body, {}, version);
      ASSERT_TRUE(answer.ok()) << answer.error;
      EXPECT_EQ(answer.status, 200) << answer.body;
      auto upstream = proxy.upstream.wait_for_request(0);
      ASSERT_TRUE(upstream);
      EXPECT_EQ(upstream->body, R"({"model":"gpt-x","messages":[)" + system + R"({"role":"user","content":")" + question +
                                    R"("}],"max_tokens":5})");
      const std::size_t count = with_system ? 2 : 1;
      auto records = logs.messages(log::Level::Info, kServer);
      ASSERT_GE(records.size(), 2u);
      EXPECT_EQ(records[1], fmt::format("Fast routing (non-stream): intent=SHELL conf=0.80 \u2014 all {} messages exceed "
                                        "local budget, falling back",
                                        count));
      EXPECT_EQ(proxy.counters().llm_requests, 0u);
      EXPECT_EQ(proxy.counters().remote_requests, 1u);
    }
  }
}

TEST(FastRouting, FitsAToolRoundTripCountingTheCallAtItsOverhead) {
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2PriorKnowledge}) {
    SCOPED_TRACE(version_name(version));
    support::LogCapture logs("info");
    // 4 * 300 = 1200 bytes less the developer's 3: the old question does not
    // fit; the question, the call (200 bytes, no text) and its result do.
    Proxy proxy([](config::Config& c, auto&, auto&) { c.llm.max_context = 400; });
    const std::string call =
        R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"ls","arguments":"{}"}}]})";
    const std::string tail = R"({"role":"user","content":"now list the files"},)" + call +
                             R"(,{"role":"tool","content":"a.txt","tool_call_id":"c1"}],"stop":"END"})";
    const std::string body = R"({"model":"gpt-x","messages":[{"role":"developer","content":"dev"},)"
                             R"({"role":"user","content":")" +
                             std::string(1000, 'q') + R"("},)" + tail;
    auto answer = proxy.chat(body, {}, version);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto received = proxy.local.wait_for_request(0);
    ASSERT_TRUE(received);
    // The last user message is the tool round trip's question, so fast routing applies.
    EXPECT_EQ(received->body, R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"developer","content":"dev"},)" + tail);
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[1], "Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 local LLM, messages 4/5");
  }
}

TEST(FastRouting, DoesNotApplyWithoutItsConditions) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
  };
  const Case cases[] = {
      {"EmptyList", [](config::Config& c) { c.routing.fast_local_intents.clear(); }},
      {"IntentNotListed", [](config::Config& c) { c.routing.fast_local_intents = {"META"}; }},
      {"BelowThreshold", [](config::Config& c) { c.routing.confidence_threshold = 0.81f; }},
      {"NaNThreshold", [](config::Config& c) { c.routing.confidence_threshold = std::nanf(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy([&](config::Config& config, auto&, auto&) { c.tweak(config); });
    auto answer = proxy.chat(body_for("gpt-x", "list the files"));
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    // Only the pipeline's classification reached the local server.
    auto local = proxy.local.wait_for_request(0);
    ASSERT_TRUE(local);
    EXPECT_NE(local->body.find("classif"), std::string::npos) << local->body;
    for (const auto& r : logs.messages(log::Level::Info, kServer)) EXPECT_FALSE(r.starts_with("Fast routing")) << r;
  }
}

TEST(FastRouting, IntentListIgnoresAsciiCase) {
  Proxy proxy([](config::Config& c, auto&, auto&) { c.routing.fast_local_intents = {"shell"}; });
  auto answer = proxy.chat(body_for("gpt-x", "list the files"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  auto local = proxy.local.wait_for_request(0);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->body, written_for(kLocalModel, "list the files"));
  EXPECT_EQ(proxy.upstream.request_count(), 0u);
}

// ---------------------------------------------------------------------------
// The pipeline path


// A user text of 25 lines: the pipeline cuts it to its first 20.
std::string long_text() {
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "line " + std::to_string(i) + "\\n";
  return text;
}

// The client's request as the proxy decodes it, and as the pipeline passes it on.
api_types::ChatCompletionRequest decoded(const std::string& body) {
  auto request = api_types::read_chat_request_body("application/json", body);
  EXPECT_TRUE(request);
  return request ? std::move(*request) : api_types::ChatCompletionRequest{};
}
std::string compressed_body(const Proxy& proxy, const std::string& body) {
  auto request = decoded(body);
  request.messages = proxy.state().pipeline.compress_context(request.messages);
  return api_types::to_json(request);
}

TEST(PipelinePath, RemoteRoutesForwardThePipelineMessagesWithTheRequestId) {
  struct Case {
    const char* name;
    Reply classified;
    support::HeaderList upstream_headers;
    std::optional<std::string> request_id;
    std::string record;
  };
  const Case cases[] = {
      {"RemoteOnlyWithId", classification("ARCHITECTURE", 0.95), {{"x-request-id", "req-42"}}, "req-42",
       "Intent: ARCHITECTURE, Route: remote_only, Local: false"},
      {"FirstOfTwoIds", classification("ARCHITECTURE", 0.95), {{"X-Request-Id", "one"}, {"x-request-id", "two"}}, "one",
       "Intent: ARCHITECTURE, Route: remote_only, Local: false"},
      {"LocalThenRemoteWithoutId", classification("SIMPLE_CODE", 0.9), {}, std::nullopt,
       "Intent: SIMPLE_CODE, Route: local_then_remote, Local: false"},
      // A classifier answer that is not JSON: the keyword fallback finds nothing.
      {"KeywordFallback", Reply::json(200, support::chat_completion_body("no idea")), {{"x-request-id", "r"}}, "r",
       "Intent: UNKNOWN, Route: remote_only, Local: false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy;
    proxy.local.push(c.classified);
    Reply reply = Reply::json(200, support::chat_completion_body("up", "gpt-x", 4, 6));
    reply.headers = c.upstream_headers;
    proxy.upstream.push(reply);
    const std::string body = body_for("gpt-x", long_text());
    auto answer = proxy.chat(body, {{"authorization", "Bearer k"}, {"cookie", "c=1"}, {"user-agent", "tool/1"}});
    expect_passed_through(answer, reply);
    EXPECT_EQ(answer.header("x-tarnwick-request-id"), c.request_id);
    EXPECT_FALSE(answer.header("x-request-id"));

    auto received = proxy.upstream.wait_for_request(0);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->body, compressed_body(proxy, body));
    EXPECT_NE(received->body, written_for("gpt-x", long_text())) << "the pipeline shortened the text";
    EXPECT_EQ(header_names(*received), sorted({"host", "content-type", "content-length", "authorization"}));
    EXPECT_EQ(received->header("authorization"), "Bearer k");

    EXPECT_EQ(proxy.counters(), delta(kRemote, 4, 6));
    EXPECT_EQ(proxy.model_stats("gpt-x"), (ModelStats{.requests = 1, .input_tokens = 4, .output_tokens = 6}));
    auto records = logs.messages(log::Level::Info, kServer);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1], c.record);
  }
}

TEST(PipelinePath, ALastUserMessageWithoutContentIsNoUserMessage) {
  for (HttpVersion version : {HttpVersion::Http1, HttpVersion::Http2PriorKnowledge}) {
    for (const char* content : {R"("content":null)", R"("name":"u")"}) {
      SCOPED_TRACE(version_name(version) + " " + content);
      support::LogCapture logs("info");
      Proxy proxy;
      // The earlier question would route locally; only the latest user message counts.
      const std::string body = fmt::format(
          R"({{"model":"gpt-x","messages":[{{"role":"user","content":"list the files"}},{{"role":"user",{}}}]}})",
          content);
      auto answer = proxy.chat(body, {}, version);
      ASSERT_TRUE(answer.ok()) << answer.error;
      EXPECT_EQ(answer.status, 200) << answer.body;
      auto received = proxy.upstream.wait_for_request(0);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->body, body) << "not shortened into an empty text";
      EXPECT_EQ(proxy.local.request_count(), 0u) << "nothing to classify";
      auto records = logs.messages(log::Level::Info, kServer);
      ASSERT_EQ(records.size(), 2u);
      EXPECT_EQ(records[1], "Intent: UNKNOWN, Route: remote_only, Local: false");
    }
  }
}

TEST(PipelinePath, ImagesReachTheUpstreamWithEachTextPartShortened) {
  Proxy proxy([](config::Config& c, auto&, auto&) { c.text_compression.max_files_in_listing = 1; });
  proxy.local.push(classification("VISION", 0.9));
  proxy.upstream.push(Reply::json(200, support::chat_completion_body("a cat", "gpt-x", 4, 6)));
  const std::string parts =
      R"([{"type":"text","text":"what\nis this"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
      R"({"type":"text","text":"and this?"},{"type":"image_url","image_url":{"url":"https://img.example/b.png"}}])";
  auto answer = proxy.chat(fmt::format(R"({{"model":"gpt-x","messages":[{{"role":"user","content":{}}}]}})", parts));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body,
            R"({"model":"gpt-x","messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"[Output truncated: 2 lines -> showing first 1]\nwhat\n"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA","detail":"low"}},)"
            R"({"type":"text","text":"and this?"},{"type":"image_url","image_url":{"url":"https://img.example/b.png"}}]}]})");
}

TEST(PipelinePath, ForwardedAnswersAreCountedOnlyWhenJson) {
  for (const auto& c : answer_cases()) {
    SCOPED_TRACE(c.name);
    Proxy proxy;
    Reply reply = c.reply;
    reply.headers.push_back({"x-request-id", "id-7"});
    proxy.upstream.push(reply);
    auto answer = proxy.chat(body_for("gpt-x", "hello there"));
    expect_passed_through(answer, c.reply);
    EXPECT_EQ(answer.header("x-tarnwick-request-id"), "id-7");
    EXPECT_EQ(proxy.counters(), c.json ? delta(kRemote, c.prompt, c.completion) : StatsCounters{});
  }
}

TEST(PipelinePath, LocalOnlyIsAnsweredByTheProxy) {
  struct Case {
    const char* name;
    std::string messages;
    std::uint64_t estimate;
    std::optional<std::string> commands_record;
  };
  const Case cases[] = {
      // 7 and 9 bytes: 1 + 2.
      {"SevenAndNine", R"({"role":"user","content":"abcdefg"},{"role":"assistant","content":"abcdefghi"})", 3, std::nullopt},
      {"AllShort", R"({"role":"system","content":"abc"},{"role":"user","content":"xyz"})", 0, std::nullopt},
      // Text parts joined by a newline ("abcd\nefgh", 9 bytes); images add nothing.
      {"Parts",
       R"({"role":"user","content":[{"type":"text","text":"abcd"},{"type":"image_url","image_url":{"url":"http://i"}},{"type":"text","text":"efgh"}]})",
       2, std::nullopt},
      {"PlannedCommands", R"({"role":"user","content":"list the files in src and count how many files"})", 11,
       "Pre-executing 2 local commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy([](config::Config& config, auto&, auto&) { config.routing.fast_local_intents.clear(); });
    proxy.local.push(classification("SHELL", 0.95));
    const auto before = std::chrono::system_clock::now();
    auto answer = proxy.chat(R"({"model":"gpt-x","messages":[)" + c.messages + "]}");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header_all("content-type"), std::vector<std::string>{"application/json"});
    EXPECT_FALSE(answer.header("x-tarnwick-request-id"));
    EXPECT_EQ(proxy.upstream.request_count(), 0u);

    std::smatch created;
    ASSERT_TRUE(std::regex_search(answer.body, created, std::regex(R"("created":(\d+),)")));
    const std::int64_t at = std::stoll(created[1]);
    EXPECT_GE(at, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count());
    EXPECT_LE(at, std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count());
    EXPECT_EQ(answer.body,
              fmt::format(R"({{"choices":[{{"finish_reason":"stop","index":0,"message":{{"content":"Task handled locally by TARNWICK.","role":"assistant"}}}}],)"
                          R"("created":{},"id":"tarnwick-local","model":"qwen2-vl-7b-instruct-q4_k_m","object":"chat.completion",)"
                          R"("usage":{{"completion_tokens":8,"prompt_tokens":{},"total_tokens":{}}}}})",
                          at, c.estimate, c.estimate + 8));

    StatsCounters expected;
    expected.local_requests = 1;
    expected.local_input_tokens_estimated = c.estimate;
    EXPECT_EQ(proxy.counters(), expected);
    auto records = logs.messages(log::Level::Info, kServer);
    std::vector<std::string> want{records.empty() ? "" : records[0], "Intent: SHELL, Route: local_only, Local: true"};
    if (c.commands_record) want.push_back(*c.commands_record);
    EXPECT_EQ(records, want);
  }
}

TEST(PipelinePath, AFailedPipelineSendsTheRequestAsDecodedWithoutTheRequestId) {
  support::LogCapture logs("info");
  Proxy proxy;
  Reply reply = Reply::json(200, support::chat_completion_body("up", "gpt-x", 4, 6));
  reply.headers.push_back({"x-request-id", "req-42"});
  proxy.upstream.push(reply);
  const std::string body = body_for("gpt-x", long_text());
  auto result = proxy.run(answer_pipeline_outcome(proxy.state(), decoded(body), "Bearer k",
                                                  std::unexpected(error::AppError::intent("no classifier"))));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_FALSE(result->headers.get("x-tarnwick-request-id"));
  EXPECT_EQ(std::get<std::string>(result->body), reply.body);
  auto received = proxy.upstream.wait_for_request(0);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->body, written_for("gpt-x", long_text()));
  EXPECT_EQ(received->header("authorization"), "Bearer k");
  EXPECT_EQ(logs.messages(log::Level::Error, kServer),
            std::vector<std::string>{"Pipeline error: Intent classification error: no classifier"});
  EXPECT_EQ(proxy.counters().remote_requests, 1u);
}

TEST(PipelinePath, ConnectFailuresNameTheBodyBytesOfWhatWasSent) {
  // 25 lines of "line N\n": 9 * 7 + 16 * 8 = 191 bytes as sent by the
  // client; the pipeline keeps the first 20 lines and notes the rest.
  struct Case {
    const char* name;
    bool pipeline_failed;
  };
  for (const Case c : {Case{"AfterARun", false}, Case{"AfterAFailure", true}}) {
    SCOPED_TRACE(c.name);
    support::LogCapture logs("info");
    Proxy proxy([](config::Config& config, auto&, auto&) { config.server.upstream_url = "http://127.0.0.1:9/v1"; });
    const std::string body = body_for("gpt-x", long_text());
    const auto request = decoded(body);
    const std::uint64_t bytes =
        c.pipeline_failed ? api_types::text(request.messages[0].content).size()
                          : api_types::text(proxy.state().pipeline.compress_context(request.messages)[0].content).size();
    PathResult result =
        c.pipeline_failed
            ? proxy.run(answer_pipeline_outcome(proxy.state(), decoded(body), std::nullopt,
                                                std::unexpected(error::AppError::intent("x"))))
            : proxy.run(handle_pipeline(proxy.state(), decoded(body), std::nullopt));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Upstream error: Failed to call upstream: error sending request for url (http://127.0.0.1:9/v1/chat/completions)");
    auto errors = logs.messages(log::Level::Error, kServer);
    ASSERT_FALSE(errors.empty());
    EXPECT_TRUE(std::regex_match(
        errors.back(),
        std::regex(fmt::format(R"(Non-stream connect failed \(model=gpt-x elapsed=\d+\.\ds body_bytes=~{} connect=true )"
                               R"(timeout=false\): error sending request for url \(http://127\.0\.0\.1:9/v1/chat/completions\) → .+)",
                               bytes))))
        << errors.back();
    EXPECT_EQ(proxy.counters(), StatsCounters{});
  }
}

TEST(PipelinePath, ReadFailuresAreNeitherLoggedNorCounted) {
  support::LogCapture logs("info");
  Proxy proxy;
  proxy.upstream.push(cut_reply());
  auto answer = proxy.chat(body_for("gpt-x", "hello there"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to read upstream response: )"
                         R"(request or response body error for url ()" +
                             proxy.upstream.url("/v1/chat/completions") + R"x()"}})x");
  EXPECT_TRUE(logs.messages(log::Level::Error, kServer).empty());
  EXPECT_EQ(proxy.counters(), StatsCounters{});
}

TEST(PipelinePath, TimeoutsAreReportedAsSuch) {
  support::LogCapture logs("info");
  Proxy proxy([](config::Config& c, auto&, auto&) { c.server.upstream_timeout_secs = 1; });
  proxy.upstream.push(Reply::silent());
  auto answer = proxy.chat(body_for("gpt-x", "hello there"));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  auto errors = logs.messages(log::Level::Error, kServer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("connect=false timeout=true"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace tarnwick::server
