// The fake chat-completions server itself: what it answers and what it records.
#include "support/fake_llm.hpp"

#include <gtest/gtest.h>

#include "api_types/types.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::support {
namespace {

using namespace std::chrono_literals;

struct ReplyCase {
  const char* name;
  Reply reply;
  long status;
  std::string body;       // what the client received
  bool complete;          // the transfer ended normally
  std::string content_type;
};

// Test names stay readable in listings.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class FakeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(FakeReplyTest, ClientSeesTheScriptedAnswer) {
  const auto& c = GetParam();
  FakeLlmServer fake;
  fake.push(c.reply);
  auto result = http_request(HttpVersion::Http1, "POST", fake.url(), {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.body, c.body);
  EXPECT_EQ(result.ok(), c.complete) << result.error;
  EXPECT_EQ(result.header("content-type").value_or(""), c.content_type);
}

Reply with_header(Reply r, std::string name, std::string value) {
  r.headers.emplace_back(std::move(name), std::move(value));
  return r;
}

Reply cut(Reply r, std::size_t after) {
  r.cut_after = after;
  return r;
}

Reply delayed(Reply r) {
  r.head_delay = 50ms;
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FakeReplyTest,
    ::testing::Values(
        ReplyCase{"json", Reply::json(500, R"({"error":"model not loaded"})"), 500, R"({"error":"model not loaded"})",
                  true, "application/json"},
        ReplyCase{"own_content_type", Reply::text(503, "busy", "text/plain; charset=utf-16"), 503, "busy", true,
                  "text/plain; charset=utf-16"},
        ReplyCase{"extra_header", with_header(Reply::json(200, "{}"), "x-request-id", "r-1"), 200, "{}", true,
                  "application/json"},
        ReplyCase{"no_content", Reply::json(204, "ignored"), 204, "", true, ""},
        ReplyCase{"delayed_head", delayed(Reply::json(200, "late")), 200, "late", true, "application/json"},
        ReplyCase{"events",
                  Reply::events({{0ms, sse_chunk("a")}, {20ms, sse_chunk("b")}, {0ms, sse_done()}}), 200,
                  sse_chunk("a") + sse_chunk("b") + sse_done(), true, "text/event-stream"},
        ReplyCase{"cut_body", cut(Reply::json(200, "0123456789"), 4), 200, "0123", false, "application/json"},
        ReplyCase{"cut_events", cut(Reply::events({{0ms, "one\n"}, {0ms, "two\n"}, {0ms, "three\n"}}), 2), 200,
                  "one\ntwo\n", false, "text/event-stream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeLlmServer, RecordsRequestsAndFallsBackToTheDefault) {
  FakeLlmServer fake;
  fake.push(Reply::json(201, "first"));
  auto a = http_request(HttpVersion::Http1, "POST", fake.url("/v1/x?q=1"),
                        {{"Content-Type", "application/json"}, {"X-Two", "2"}}, R"({"a":1})");
  auto b = http_request(HttpVersion::Http1, "GET", fake.url("/health"));
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "first");
  EXPECT_EQ(b.status, 200);
  auto answer = api_types::ChatCompletionResponse::from_json(b.body);
  ASSERT_TRUE(answer.has_value()) << b.body;
  EXPECT_EQ(answer->usage.total_tokens, 8u);

  auto first = fake.wait_for_request(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, "POST");
  EXPECT_EQ(first->target, "/v1/x?q=1");
  EXPECT_EQ(first->body, R"({"a":1})");
  EXPECT_EQ(first->header("content-type"), "application/json");
  EXPECT_EQ(first->header_count("x-two"), 1u);
  EXPECT_EQ(first->header("authorization"), std::nullopt);
  // Names keep their case and order.
  std::vector<std::string> names;
  for (const auto& [n, v] : first->headers) names.push_back(n);
  auto ct = std::find(names.begin(), names.end(), "Content-Type");
  auto two = std::find(names.begin(), names.end(), "X-Two");
  EXPECT_TRUE(ct < two && two != names.end());
  EXPECT_EQ(fake.requests()[1].method, "GET");
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST(FakeLlmServer, KeepsTheConnectionAliveBetweenRequests) {
  FakeLlmServer fake;
  fake.push(Reply::json(200, "first-body"));
  fake.push(Reply::json(200, "second-body"));
  RawSocket socket(fake.port());
  ASSERT_TRUE(socket.connected());
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_TRUE(socket.send(request + request));
  const auto& got = socket.read_until("second-body", 30s);
  EXPECT_NE(got.find("first-body"), std::string::npos) << got;
  EXPECT_NE(got.find("second-body"), std::string::npos) << got;
  EXPECT_FALSE(socket.peer_closed());
  EXPECT_EQ(fake.connection_count(), 1u);
  EXPECT_EQ(fake.request_count(), 2u);
}

TEST(FakeLlmServer, SilentReplyHoldsUntilTheClientLeaves) {
  FakeLlmServer fake;
  fake.push(Reply::silent());
  auto result = http_request(HttpVersion::Http1, "POST", fake.url(), {}, "{}", 300ms);
  EXPECT_EQ(result.curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(fake.wait_for_disconnects(1));
}

TEST(FakeLlmServer, StopsWithHeldConnections) {
  auto fake = std::make_unique<FakeLlmServer>();
  fake->set_default(Reply::silent());
  RawSocket socket(fake->port());
  ASSERT_TRUE(socket.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(fake->wait_for_request(0));
  fake.reset();
  socket.read_until_close(30s);
  EXPECT_TRUE(socket.peer_closed());
  EXPECT_EQ(socket.received(), "");
}

}  // namespace
}  // namespace tarnwick::support
