// Faulty peers on both sides of the proxy, over real sockets: an upstream
// that breaks its answer in each way a transport can, and clients that go
// away at each stage of a request. After each fault the client gets its
// answer (or its cut), the counters show what was answered, the proxy holds
// no descriptor of it any more, and it goes on serving.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/socket_base.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.hpp"
#include "proxy.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"
#include "support/raw_server.hpp"
#include "http/client.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using support::HttpVersion;
using support::RawServer;
using support::Reply;
using testing::Proxy;

constexpr std::string_view kServer = "tarnwick::server";

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Generous for a sanitizer build on a loaded machine; the states come at once otherwise.
constexpr auto kSettleLimit = 60s;

// The count once it has held still for half a second: connections of earlier
// requests are closed a moment after their answers.
std::size_t settled_fds() {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  std::size_t last = open_fds();
  for (int still = 0; still < 10 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = open_fds();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// Descriptors are closed on the proxy's workers, a moment after the client
// has seen its answer: waits for the count to come back.
::testing::AssertionResult fds_back_to(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleLimit;
  std::size_t now = open_fds();
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = open_fds();
  }
  if (now == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << now << " descriptors open, " << expected << " before the fault";
}

std::string chat_body(bool stream) {
  return fmt::format(R"({{"model":"gpt-x","stream":{},"messages":[{{"role":"user","content":"hello there"}}]}})",
                     stream ? "true" : "false");
}

const support::HeaderList kBypass{{"x-tarnwick-bypass", "true"}};

// A healthy answer that ends its connection, so that no pooled connection
// stays open between the cases.
std::string healthy_answer() {
  const std::string body = support::chat_completion_body("fine");
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// What the upstream writes after reading a request, and how it ends.
struct Misbehaviour {
  std::string bytes;
  bool reset = false;  // an RST instead of a FIN once the bytes are written
};

// An upstream on raw sockets whose next answers are set by the test.
class FaultyUpstream {
 public:
  FaultyUpstream()
      : server_([this](RawServer::Socket& socket) {
          if (support::read_request(socket).empty()) return;
          Misbehaviour next;
          {
            std::lock_guard lock(mutex_);
            next = next_;
          }
          support::write_all(socket, next.bytes);
          if (next.reset) socket.set_option(boost::asio::socket_base::linger(true, 0));
        }) {}

  void set(Misbehaviour next) {
    std::lock_guard lock(mutex_);
    next_ = std::move(next);
  }
  std::string url(std::string_view path) const { return server_.url(path); }
  // Waits until the script of every connection accepted so far has returned.
  void settle() { server_.wait_finished(server_.accepted()); }

 private:
  std::mutex mutex_;
  Misbehaviour next_{healthy_answer()};
  RawServer server_;
};

struct UpstreamFault {
  const char* name;
  Misbehaviour plain;   // the answer to a non-streaming request
  Misbehaviour stream;  // the answer to a streaming one
  // The 502 message of a non-streaming request, up to the URL.
  std::string plain_message;
  // Whether a stream's head (and its first event) reach the client before the fault.
  bool stream_started;
};

const std::string kJsonHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kFirstEvent = support::sse_chunk("a");
const std::string kFirstChunk = fmt::format("{:x}\r\n{}\r\n", kFirstEvent.size(), kFirstEvent);

std::vector<UpstreamFault> upstream_faults() {
  const std::string sent = "Failed to call upstream: error sending request for url (";
  const std::string read = "Failed to read upstream response: request or response body error for url (";
  return {
      {"ClosesBeforeTheHead", {""}, {""}, sent, false},
      {"ResetsBeforeTheHead", {"", true}, {"", true}, sent, false},
      {"GarbageStatusLine", {"SPDY/9 banana\r\n\r\n"}, {"SPDY/9 banana\r\n\r\n"}, sent, false},
      {"ClosesMidBody", {kJsonHead + "Content-Length: 500\r\n\r\n{\"id\":"}, {kStreamHead + kFirstChunk}, read, true},
      {"ResetsAfterTheHead",
       {kJsonHead + "Content-Length: 500\r\n\r\n{\"id\":", true},
       {kStreamHead + kFirstChunk, true},
       read,
       true},
      {"GarbageChunkSize",
       {kJsonHead + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{\"id\":1}\r\n0\r\n\r\n"},
       {kStreamHead + kFirstChunk + "zz\r\n" + kFirstEvent + "\r\n0\r\n\r\n"},
       read,
       true},
  };
}

class UpstreamFaults : public ::testing::TestWithParam<HttpVersion> {};

TEST_P(UpstreamFaults, EachIsAnsweredCountedAndLeavesNothingOpen) {
  support::LogCapture logs("info");  // outlives the proxy's workers, which log into it
  FaultyUpstream upstream;
  Proxy proxy([&](config::Config& c, auto&, auto&) {
    c.server.upstream_url = upstream.url("/v1");
    c.server.upstream_timeout_secs = 2;
  });
  const std::string url = upstream.url("/v1/chat/completions");
  auto healthy = proxy.chat(chat_body(false), kBypass, GetParam());
  ASSERT_EQ(healthy.status, 200) << healthy.error;
  upstream.settle();
  const std::size_t baseline = settled_fds();

  for (const UpstreamFault& fault : upstream_faults()) {
    SCOPED_TRACE(fault.name);
    const StatsCounters before = proxy.counters();
    logs.clear();

    upstream.set(fault.plain);
    auto plain = proxy.chat(chat_body(false), kBypass, GetParam());
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_EQ(plain.status, 502);
    EXPECT_EQ(plain.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )" + fault.plain_message + url +
                              R"x()"}})x");
    EXPECT_EQ(proxy.counters(), before) << "a failed bypass is not counted";

    upstream.set(fault.stream);
    auto stream = proxy.chat(chat_body(true), {}, GetParam());
    StatsCounters expected = before;
    ++expected.remote_stream_requests;
    if (fault.stream_started) {
      // Over HTTP/2 this curl may drop what came just before a reset.
      EXPECT_FALSE(stream.ok()) << "the cut answer ended as if complete";
      if (GetParam() == HttpVersion::Http1) {
        EXPECT_EQ(stream.status, 200);
        EXPECT_EQ(stream.body, kFirstEvent);
      } else {
        EXPECT_EQ(stream.curl_code, CURLE_HTTP2_STREAM) << stream.error;
        EXPECT_TRUE(kFirstEvent.starts_with(stream.body)) << stream.body;
      }
      ++expected.remote_stream_mid_errors;
    } else {
      ASSERT_TRUE(stream.ok()) << stream.error;
      EXPECT_EQ(stream.status, 502);
      EXPECT_TRUE(stream.body.starts_with(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: )" +
                                          std::string(fault.plain_message.substr(0, fault.plain_message.find(':')))))
          << stream.body;
    }
    EXPECT_EQ(proxy.counters(), expected);
    const std::string record = fault.stream_started ? "Stream mid-response disconnect (model=gpt-x "
                                                    : "Stream connect failed (model=gpt-x ";
    bool found = false;
    for (const auto& r : logs.messages(log::Level::Error, kServer)) found = found || r.starts_with(record);
    EXPECT_TRUE(found) << "no \"" << record << "\" record";

    upstream.set({healthy_answer()});
    upstream.settle();
    EXPECT_TRUE(fds_back_to(baseline));
    auto after = proxy.chat(chat_body(false), kBypass, GetParam());
    EXPECT_EQ(after.status, 200) << after.error;
    upstream.settle();
  }
}

// The non-streaming read stops at the answer limit: a peer announcing a
// gigabyte is cut there, not read to its end.
TEST(UpstreamFaults, AGigabyteAnswerIsCutAtTheLimit) {
  constexpr std::size_t kGigabyte = std::size_t{1} << 30;
  std::atomic<std::size_t> written{0};
  RawServer upstream([&](RawServer::Socket& socket) {
    if (support::read_request(socket).empty()) return;
    if (!support::write_all(socket, kJsonHead + fmt::format("Content-Length: {}\r\n\r\n", kGigabyte))) return;
    const std::string block(1 << 20, 'x');
    while (written < kGigabyte && support::write_all(socket, block)) written += block.size();
  });
  Proxy proxy([&](config::Config& c, auto&, auto&) { c.server.upstream_url = upstream.url("/v1"); });
  // 64 MiB through sanitized code: 6 s of CPU took over 250 s on a loaded machine.
  auto answer = proxy.chat(chat_body(false), kBypass, HttpVersion::Http1, std::chrono::seconds(600));
  ASSERT_TRUE(answer.ok()) << answer.error;
  EXPECT_EQ(answer.status, 502);
  EXPECT_NE(answer.body.find("Failed to read upstream response: "), std::string::npos) << answer.body.substr(0, 300);
  upstream.wait_finished(1);
  // What the socket buffers held when the transfer was dropped comes on top of the limit.
  EXPECT_LT(written.load(), 2 * http::kAnswerLimit);
  EXPECT_GE(written.load(), http::kAnswerLimit - (1 << 20));
}

INSTANTIATE_TEST_SUITE_P(Versions, UpstreamFaults, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2PriorKnowledge),
                         [](const auto& info) { return info.param == HttpVersion::Http1 ? "Http1" : "Http2"; });

// ---------------------------------------------------------------------------
// Clients that go away

std::string chat_head(std::size_t content_length) {
  return fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "x-tarnwick-bypass: true\r\nContent-Length: {}\r\n\r\n",
      content_length);
}

struct ClientFault {
  const char* name;
  std::string sent;       // what the client writes before it goes
  bool reset;             // RST instead of FIN
  bool reaches_upstream;  // whether the upstream sees the request
  // For a stream: the upstream's answer, and what the client reads of it first.
  std::optional<Reply> reply = std::nullopt;
  std::string read_first = {};
};

TEST(ClientFaults, AClientThatLeavesAtAnyStageIsForgottenAndOthersAreServed) {
  support::LogCapture logs("info");  // outlives the proxy's workers, which log into it
  Proxy proxy;
  // The upstream holds every answer: the client is the one that leaves.
  proxy.upstream.set_default(Reply::silent());
  ASSERT_EQ(support::http_request(HttpVersion::Http1, "GET", proxy.url("/health")).status, 200);
  const std::string body = chat_body(false);
  const std::string stream = chat_body(true);
  const Reply held_stream = Reply::events({{0ms, support::sse_chunk("first")}, {10'000ms, support::sse_chunk("never")}});
  const ClientFault faults[] = {
      {"BeforeAnyByte", "", false, false},
      {"BeforeAnyByteWithReset", "", true, false},
      {"MidHead", "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.", false, false},
      {"MidBody", chat_head(body.size()) + body.substr(0, 20), false, false},
      {"MidBodyWithReset", chat_head(body.size()) + body.substr(0, 20), true, false},
      {"WaitingForTheUpstream", chat_head(body.size()) + body, false, true},
      {"WaitingForTheUpstreamWithReset", chat_head(body.size()) + body, true, true},
      {"MidStream", chat_head(stream.size()) + stream, false, true, held_stream, support::sse_chunk("first")},
      {"MidStreamWithReset", chat_head(stream.size()) + stream, true, true, held_stream, support::sse_chunk("first")},
  };
  std::size_t upstream_requests = 0;
  const std::size_t baseline = settled_fds();
  for (const ClientFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    logs.clear();
    StatsCounters expected = proxy.counters();
    if (fault.reply) {
      proxy.upstream.push(*fault.reply);
      ++expected.remote_stream_requests;
    }
    {
      support::RawSocket client(proxy.port());
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(fault.sent));
      if (!fault.read_first.empty()) {
        const std::string& got = client.read_until(fault.read_first, kSettleLimit);
        ASSERT_NE(got.find(fault.read_first), std::string::npos) << got;
      }
      if (fault.reaches_upstream) {
        ASSERT_TRUE(proxy.upstream.wait_for_request(upstream_requests));
        ++upstream_requests;
      } else {
        std::this_thread::sleep_for(100ms);
      }
      client.close(fault.reset);
    }
    if (fault.reaches_upstream) {
      // The upstream transfer is dropped with the client.
      EXPECT_TRUE(proxy.upstream.wait_for_disconnects(upstream_requests, kSettleLimit));
    }
    EXPECT_TRUE(fds_back_to(baseline));
    EXPECT_EQ(proxy.upstream.request_count(), upstream_requests);
    EXPECT_EQ(proxy.counters(), expected);
    EXPECT_TRUE(logs.messages(log::Level::Error, kServer).empty());
    EXPECT_EQ(support::http_request(HttpVersion::Http1, "GET", proxy.url("/health")).status, 200);
  }
}

// Over HTTP/2 a client that gives up resets its stream or drops the
// connection; either way the upstream transfer ends with it.
TEST(ClientFaults, AnHttp2ClientThatGivesUpEndsTheUpstreamTransfer) {
  Proxy proxy;
  proxy.upstream.set_default(Reply::silent());
  ASSERT_EQ(support::http_request(HttpVersion::Http2PriorKnowledge, "GET", proxy.url("/health")).status, 200);
  const std::size_t baseline = settled_fds();
  for (std::size_t i = 1; i <= 3; ++i) {
    support::HttpRequest request;
    request.version = HttpVersion::Http2PriorKnowledge;
    request.method = "POST";
    request.url = proxy.url();
    request.headers = {{"content-type", "application/json"}, kBypass[0]};
    request.body = chat_body(false);
    request.timeout = 300ms;
    auto answer = support::http_request(request);
    EXPECT_EQ(answer.curl_code, CURLE_OPERATION_TIMEDOUT) << answer.error;
    EXPECT_TRUE(proxy.upstream.wait_for_disconnects(i, kSettleLimit));
    EXPECT_TRUE(fds_back_to(baseline));
  }
  EXPECT_EQ(proxy.counters(), StatsCounters{});
}

}  // namespace
}  // namespace tarnwick::server
