// Chat bodies waiting on a slow destination, and the copies made of them,
// stay counted against the budget of bodies until their requests end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/body_budget.hpp"
#include "server/proxy.hpp"
#include "support/eventually.hpp"
#include "support/fake_llm.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using support::Reply;
using testing::Proxy;

constexpr auto guard = 20s;

// A chat body of `content` bytes of text, as a POST over HTTP/1.1.
std::string chat_post(std::size_t content, bool stream = false) {
  const std::string body = fmt::format(R"({{"model":"m","stream":{},"messages":[{{"role":"user","content":"{}"}}]}})",
                                       stream, std::string(content, 'x'));
  return fmt::format(
             "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\n"
             "x-tarnwick-bypass: true\r\ncontent-length: {}\r\n\r\n",
             body.size()) +
         body;
}

bool eventually(const std::function<bool()>& done) { return support::eventually(done, guard); }

struct HeldChatBodies : ::testing::Test {
  static constexpr std::size_t budget_bytes = 1024 * 1024;
  std::shared_ptr<http::BodyBudget> budget = std::make_shared<http::BodyBudget>(budget_bytes);
  http::ServerOptions options() const {
    http::ServerOptions options;
    options.body_budget = budget;
    return options;
  }
};

// While whole bodies wait on an upstream that has not answered, each counts
// its body and the request written anew: the next body gets the 503 of a
// body that finds no room, and once the waiting requests end it gets through.
TEST_F(HeldChatBodies, BodiesWaitingOnTheUpstreamCountUntilTheirRequestsEnd) {
  Proxy proxy({}, options());
  proxy.upstream.set_default(Reply::json(200, support::chat_completion_body("done")));

  // A waiting request holds less than three times its body (its buffer grows
  // to less than twice its bytes) and at least twice: waiting ones go while
  // three times theirs fits, and then the next, twice as large, cannot fit.
  constexpr std::size_t each = 100 * 1000;
  const std::string waiting_post = chat_post(each);
  const std::string next_post = chat_post(2 * each);
  std::vector<std::unique_ptr<support::RawSocket>> waiters;
  for (std::size_t k = 0; budget->has_room(3 * waiting_post.size()); ++k) {
    ASSERT_LT(k, budget_bytes / (2 * each)) << "chat bodies waiting on the upstream are not counted";
    Reply silent;
    silent.never_answer = true;
    proxy.upstream.push(silent);
    waiters.push_back(std::make_unique<support::RawSocket>(proxy.port()));
    waiters.back()->send(waiting_post);
    ASSERT_TRUE(proxy.upstream.wait_for_request(k, guard).has_value());
  }

  const std::string refused = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n";
  support::RawSocket client(proxy.port());
  client.send(next_post);
  EXPECT_EQ(client.read_until(refused, guard), refused);
  EXPECT_EQ(proxy.upstream.request_count(), waiters.size());

  for (auto& waiter : waiters) waiter->close();
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();
  client.send(next_post);
  EXPECT_NE(client.read_until("\"done\"", guard).find("HTTP/1.1 200 OK\r\n", refused.size()), std::string::npos);
}

// A streamed answer's transfer holds the request written anew until it ends:
// it stays counted after the handler has returned, and is given back when
// the client leaves.
TEST_F(HeldChatBodies, AStreamedAnswerKeepsItsRequestCountedUntilItEnds) {
  Proxy proxy({}, options());
  // The second piece never comes while the client stays.
  proxy.upstream.push(Reply::events({{0ms, support::sse_chunk("first")}, {3600s, support::sse_done()}}));

  constexpr std::size_t each = 100 * 1000;
  support::RawSocket client(proxy.port());
  client.send(chat_post(each, /*stream=*/true));
  EXPECT_NE(client.read_until("first", guard).find("first"), std::string::npos) << client.received().substr(0, 300);
  EXPECT_GE(budget->held(), each);

  client.close();
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();
}

}  // namespace
}  // namespace tarnwick::server
