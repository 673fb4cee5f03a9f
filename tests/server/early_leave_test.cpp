// A client that leaves while the destination holds its answer's head, on every
// road and over both protocols: the request ends quietly (no warning, no
// error, no TCP probe) and no classification or pipeline work goes on for it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "server/proxy.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using support::FakeLlmServer;
using support::HttpVersion;
using support::Reply;
using testing::Proxy;

const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

std::string body_of(std::string_view model, bool stream) {
  return fmt::format(R"({{"model":"{}","stream":{},"messages":[{{"role":"user","content":"hello there"}}]}})", model,
                     stream ? "true" : "false");
}

// The local server's answer to a classification that sends the request upstream.
Reply remote_classification() {
  return Reply::json(200, support::chat_completion_body(R"({"intent":"ARCHITECTURE","confidence":0.95,"reasoning":"r"})"));
}

struct Road {
  const char* name;
  std::string body;
  bool bypass = false;
  // The local server answers the classification first.
  bool classified = false;
  // Which server holds its head: the local one, else the upstream.
  bool local_holds = false;
  StatsCounters counted = {};
  // Requests each server sees in all.
  std::size_t upstream_requests = 0;
  std::size_t local_requests = 0;
};

std::vector<Road> roads() {
  StatsCounters remote_stream;
  remote_stream.remote_stream_requests = 1;
  StatsCounters local_stream;
  local_stream.llm_stream_requests = 1;
  return {
      {"Bypass", body_of("gpt-x", false), true, false, false, {}, 1, 0},
      {"Pipeline", body_of("gpt-x", false), false, true, false, {}, 1, 1},
      {"Classification", body_of("gpt-x", false), false, false, true, {}, 0, 1},
      {"Local", body_of(kLocalModel, false), false, false, true, {}, 0, 1},
      {"UpstreamStream", body_of("gpt-x", true), false, false, false, remote_stream, 1, 0},
      {"LocalStream", body_of(kLocalModel, true), false, false, true, local_stream, 0, 1},
  };
}

// One HTTP/2 frame.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                  static_cast<char>(type),    static_cast<char>(flags),  static_cast<char>(stream >> 24),
                  static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return out.append(payload);
}

// The request's bytes as its version writes them; over HTTP/2 on stream 1.
std::string request_bytes(HttpVersion version, const Road& road) {
  std::vector<std::pair<std::string, std::string>> fields = {{"content-type", "application/json"},
                                                             {"content-length", std::to_string(road.body.size())}};
  if (road.bypass) fields.emplace_back("x-tarnwick-bypass", "true");
  if (version == HttpVersion::Http1) {
    std::string out = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
    return out + "\r\n" + road.body;
  }
  fields.insert(fields.begin(),
                {{":method", "POST"}, {":scheme", "http"}, {":path", "/v1/chat/completions"}, {":authority", "127.0.0.1"}});
  std::string block;
  for (const auto& [name, value] : fields) {
    // A literal field without indexing, new name; every length here is under 127.
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, "") +
         frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block) +
         frame(NGHTTP2_DATA, NGHTTP2_FLAG_END_STREAM, 1, road.body);
}

// Over HTTP/1.1 the client closes its connection; over HTTP/2 it resets its
// stream and keeps the connection until the request is over.
void leave(HttpVersion version, support::RawSocket& client) {
  if (version == HttpVersion::Http1) {
    client.close();
    return;
  }
  const std::string cancel{0, 0, 0, static_cast<char>(NGHTTP2_CANCEL)};
  ASSERT_TRUE(client.send(frame(NGHTTP2_RST_STREAM, 0, 1, cancel)));
}

bool warns_or_worse(const support::CapturedRecord& r) {
  return r.level == log::Level::Warn || r.level == log::Level::Error;
}

class EarlyLeave : public ::testing::TestWithParam<HttpVersion> {};

TEST_P(EarlyLeave, EndsTheRequestQuietlyOnEveryRoad) {
  for (const Road& road : roads()) {
    SCOPED_TRACE(road.name);
    // Declared first: the proxy's workers log into it until they stop.
    support::LogCapture logs("debug");
    Proxy proxy;
    if (road.classified) proxy.local.push(remote_classification());
    FakeLlmServer& holder = road.local_holds ? proxy.local : proxy.upstream;
    holder.set_default(Reply::silent());

    support::RawSocket client(proxy.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(request_bytes(GetParam(), road)));
    ASSERT_TRUE(holder.wait_for_request(0));
    leave(GetParam(), client);
    // The transfer is dropped with the client.
    ASSERT_TRUE(holder.wait_for_disconnects(1));

    // The request is over when its end is recorded, or a failure is.
    auto ended = [&] {
      for (const auto& r : logs.records())
        if (warns_or_worse(r) || r.message.find("client left ") != std::string::npos) return true;
      return false;
    };
    for (int i = 0; i < 400 && !ended(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ended());
    // A probe would have started before that end; on 127.0.0.1 its record
    // (refused or reached) follows within moments.
    std::this_thread::sleep_for(300ms);
    for (const auto& r : logs.records()) {
      EXPECT_FALSE(warns_or_worse(r)) << r.target << ": " << r.message;
      EXPECT_FALSE(r.message.starts_with("TCP probe ")) << r.message;
      // Only a classification that was answered lets the pipeline run on.
      if (!road.classified) {
        EXPECT_FALSE(r.message.starts_with("Pipeline completed")) << r.message;
      }
    }
    EXPECT_EQ(proxy.upstream.request_count(), road.upstream_requests);
    EXPECT_EQ(proxy.local.request_count(), road.local_requests);
    EXPECT_EQ(proxy.counters(), road.counted);
    EXPECT_EQ(proxy.processed(), 1u);
    client.close();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, EarlyLeave, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2PriorKnowledge),
                         [](const auto& info) { return info.param == HttpVersion::Http1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace tarnwick::server
