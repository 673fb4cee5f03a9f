// What each chat road makes of an upstream or local server that never
// accepts the connection, or whose final answer head is informational: the
// 502 answer and the failure record, over real sockets.
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "server/proxy.hpp"
#include "support/full_listener.hpp"
#include "support/log_capture.hpp"
#include "support/raw_server.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using support::HttpVersion;
using support::RawServer;
using testing::Proxy;

// Only ERROR records logged under this target are gathered by errors_when, so output from other
// targets never shifts which record is errors[0].
constexpr std::string_view kServer = "tarnwick::server";
const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";
const std::string kMessage = "hello there";  // 11 bytes

// The roads a chat request can take to the peer under test.
enum class Road { Bypass, Pipeline, Local, Stream, LocalStream };

struct RoadRequest {
  std::string body;
  support::HeaderList headers;
  bool local;  // the peer stands for the local LLM server, else for the upstream
};

RoadRequest request_for(Road road) {
  // The doubled braces are fmt escapes for literal JSON braces; body("gpt-x", false) gives
  // {"model":"gpt-x","messages":[{"role":"user","content":"hello there"}]}, and stream=true
  // appends ,"stream":true before the closing brace.
  const auto body = [](std::string_view model, bool stream) {
    return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})", model, kMessage,
                       stream ? R"(,"stream":true)" : "");
  };
  switch (road) {
    case Road::Bypass: return {body("gpt-x", false), {{"x-tarnwick-bypass", "true"}}, false};
    case Road::Pipeline: return {body("gpt-x", false), {}, false};
    case Road::Local: return {body(kLocalModel, false), {}, true};
    case Road::Stream: return {body("gpt-x", true), {}, false};
    case Road::LocalStream: return {body(kLocalModel, true), {}, true};
  }
  // Reached only for a value outside the five enumerators; it keeps every control path returning.
  return {};
}

// The proxy with the road's peer at `base` ("http://127.0.0.1:port") and a
// one-second time limit.
Proxy proxy_towards(const std::string& base, bool local) {
  return Proxy([&](config::Config& c, auto&, auto&) {
    c.server.upstream_timeout_secs = 1;
    if (local) c.llm.endpoint = base + "/v1/chat/completions";
    else c.server.upstream_url = base + "/v1";
  });
}

std::string error_answer(std::string_view message) {
  // The proxy's 502 body for any failed road, compared as exact text, so key order and spacing
  // matter.
  return fmt::format(R"({{"error":{{"code":"UPSTREAM_ERROR","message":"Upstream error: {}"}}}})", message);
}

// The records of the server's target at ERROR, once `count` are in (the
// stream road's probe writes its own a little later).
std::vector<std::string> errors_when(const support::LogCapture& logs, std::size_t count) {
  // Polls every 25 ms until at least `count` records exist or 30 s pass; with count 0 it returns
  // at once, and at the deadline it returns whatever it has, so callers still check the size.
  std::vector<std::string> errors = logs.messages(log::Level::Error, kServer);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a margin for a loaded machine
  while (errors.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
    errors = logs.messages(log::Level::Error, kServer);
  }
  return errors;
}

std::string escaped(std::string_view text) { return std::regex_replace(std::string(text), std::regex(R"([.()|?*+\[\]{}^$\\])"), R"(\$&)"); }

// The cases rely on the peer never accepting, so the single connect runs until the one-second
// limit and every road must report connect=true timeout=true.
TEST(UnansweredConnect, EveryRoadFlagsItAsAConnectFailure) {
  struct Case {
    const char* name;
    Road road;
    std::string message;  // of the 502 answer, after "Upstream error: "
    std::string record;   // a regular expression; {url} stands for the URL
  };
  // The limit is 1 s; a loaded machine may take longer to see it pass.
  const std::string whole_timeout = R"(Connection timed out after [1-9]\d\d\d milliseconds)";
  // The stream roads report the limit as exactly 1000 ms without data, unlike whole_timeout's
  // range of 1000 to 9999 ms.
  const std::string gap_timeout = R"(Operation timed out after 1000 milliseconds without data)";
  // Records are regexes, so their literal parentheses, pipes and braces are escaped, while
  // messages are plain text with only {url} to fill; only the non-stream and stream records carry
  // body_bytes.
  const Case cases[] = {
      {"non-stream", Road::Pipeline, "Failed to call upstream: error sending request for url ({url})",
       R"(Non-stream connect failed \(model=gpt-x elapsed=[1-9]\.\ds body_bytes=~11 connect=true timeout=true\): )"
       R"(error sending request for url \({url}\) → )" + whole_timeout},
      {"local", Road::Local, "Failed to call local LLM: error sending request for url ({url})",
       R"(Local LLM failed \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=[1-9]\.\ds connect=true timeout=true\): )"
       R"(error sending request for url \({url}\) → )" + whole_timeout},
      {"stream", Road::Stream, "Failed to call upstream: error sending request for url ({url})",
       R"(Stream connect failed \(model=gpt-x elapsed=[1-9]\.\ds body_bytes=~11 connect=true timeout=true body=false )"
       R"(decode=false\): error sending request for url \({url}\) → )" + gap_timeout +
           R"( \| debug: Error \{ kind: Request, url: "{url}", connect: true, timeout: true, source: \[Curl\(28, ")" +
           gap_timeout + R"("\)\] \})"},
      {"local stream", Road::LocalStream, "Failed to call upstream: error sending request for url ({url})",
       R"(Local LLM stream failed \(model=qwen2-vl-7b-instruct-q4_k_m elapsed=[1-9]\.\ds connect=true timeout=true\): )"
       R"(error sending request for url \({url}\) → )" + gap_timeout},
  };
  // Each case gets its own listener, log capture and proxy, so a record from an earlier case
  // cannot become errors[0].
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::FullListener full;
    // Without a filled listener the connect could be accepted and the expected timeout would not
    // occur, so the case stops here.
    ASSERT_TRUE(full.filled());
    const RoadRequest request = request_for(c.road);
    const std::string url = full.url("/v1/chat/completions");
    support::LogCapture logs("info");
    Proxy proxy = proxy_towards(full.url(""), request.local);
    auto answer = proxy.chat(request.body, request.headers);
    ASSERT_TRUE(answer.ok()) << answer.error;
    EXPECT_EQ(answer.status, 502);
    // The message is compared as text, so the plain URL goes in.
    EXPECT_EQ(answer.body, error_answer(std::regex_replace(c.message, std::regex(R"(\{url\})"), url)));
    auto errors = errors_when(logs, 1);
    ASSERT_FALSE(errors.empty());
    // The record is a pattern, so the escaped URL goes in.
    const std::string record = std::regex_replace(c.record, std::regex(R"(\{url\})"), escaped(url));
    // regex_match must cover the whole record; on failure both the record and the pattern are
    // printed.
    EXPECT_TRUE(std::regex_match(errors[0], std::regex(record))) << errors[0] << "\n" << record;
  }
}

// Each of the two informational heads is run against every case, 12 runs in all.
TEST(InformationalAnswer, EveryRoadAnswers502AndRelaysNothing) {
  struct Answer {
    const char* name;
    std::string bytes;
    std::uint16_t status;
  };
  const Answer answers[] = {
      {"101", "HTTP/1.1 101 Switching Protocols\r\n\r\n", 101},
      {"103 then the end", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", 103},
  };
  struct Case {
    const char* name;
    Road road;
    HttpVersion version;
    std::string message;  // of the 502 answer, after "Upstream error: "; {url} stands for the URL
    std::string record;   // the whole record, {url} and {status} filled in; empty: none
  };
  const std::string body_error = "request or response body error for url ({url})";
  // The bypass, non-stream and local roads answer 502 with no ERROR record, while the stream roads
  // log one record with connect=false, body=true and the informational status; the HTTP/2 case
  // passes Http2PriorKnowledge and expects the same answer and record.
  const Case cases[] = {
      {"bypass", Road::Bypass, HttpVersion::Http1, "Failed to read upstream response: " + body_error, ""},
      {"non-stream", Road::Pipeline, HttpVersion::Http1, "Failed to read upstream response: " + body_error, ""},
      {"local", Road::Local, HttpVersion::Http1, "Failed to read local LLM response: " + body_error, ""},
      {"stream", Road::Stream, HttpVersion::Http1, "Failed to call upstream: " + body_error,
       "Stream connect failed (model=gpt-x elapsed=0.0s body_bytes=~11 connect=false timeout=false body=true "
       "decode=false): " + body_error + " → informational status {status} as the final answer | debug: Error { kind: "
       "Body, url: \"{url}\", source: [Informational({status})] }"},
      {"stream over HTTP/2", Road::Stream, HttpVersion::Http2PriorKnowledge, "Failed to call upstream: " + body_error,
       "Stream connect failed (model=gpt-x elapsed=0.0s body_bytes=~11 connect=false timeout=false body=true "
       "decode=false): " + body_error + " → informational status {status} as the final answer | debug: Error { kind: "
       "Body, url: \"{url}\", source: [Informational({status})] }"},
      {"local stream", Road::LocalStream, HttpVersion::Http1, "Failed to call upstream: " + body_error,
       "Local LLM stream failed (model=qwen2-vl-7b-instruct-q4_k_m elapsed=0.0s connect=false timeout=false): " +
           body_error + " → informational status {status} as the final answer"},
  };
  for (const Answer& a : answers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, {}", a.name, c.name));
      // The peer sends only the informational head and no final status, then returns; if the
      // request read comes back empty it writes nothing.
      RawServer peer([&](RawServer::Socket& s) {
        if (support::read_request(s).empty()) return;
        support::write_all(s, a.bytes);
      });
      const RoadRequest request = request_for(c.road);
      const std::string url = peer.url("/v1/chat/completions");
      // Both placeholders become plain text because the record here is compared exactly, not as a
      // regex.
      const auto fill = [&](std::string text) {
        text = std::regex_replace(text, std::regex(R"(\{url\})"), url);
        return std::regex_replace(text, std::regex(R"(\{status\})"), std::to_string(a.status));
      };
      support::LogCapture logs("info");
      Proxy proxy = proxy_towards(peer.url(""), request.local);
      auto answer = proxy.chat(request.body, request.headers, c.version);
      ASSERT_TRUE(answer.ok()) << answer.error;
      EXPECT_EQ(answer.status, 502);
      // header_all returns every content-type value, so a copied upstream header or a duplicate
      // would fail this.
      EXPECT_EQ(answer.header_all("content-type"), std::vector<std::string>{"application/json"});
      EXPECT_EQ(answer.body, error_answer(fill(c.message)));
      // With count 0 the poll returns right away with whatever is already logged.
      auto errors = errors_when(logs, c.record.empty() ? 0 : 1);
      if (c.record.empty()) {
        // The streamed errors.front() is evaluated only when the expectation fails, that is, when
        // errors is not empty.
        EXPECT_TRUE(errors.empty()) << errors.front();
      } else {
        ASSERT_FALSE(errors.empty());
        // The time taken is the one part of the record that varies.
        const std::regex elapsed(R"(elapsed=\d+\.\ds)");
        // Both sides get elapsed normalised, e.g. elapsed=0.0s becomes elapsed=_, before an exact
        // comparison.
        EXPECT_EQ(std::regex_replace(errors[0], elapsed, "elapsed=_"), std::regex_replace(fill(c.record), elapsed, "elapsed=_"));
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
