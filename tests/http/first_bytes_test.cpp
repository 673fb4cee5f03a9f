// The first bytes of a connection and their deadline becoming ready in the
// same turn of a worker's loop: the worker is held past the deadline while
// the bytes arrive. Under the sanitizer build (Asio's recycling off) a
// completion that outlives the coroutine it writes into shows up here.
#include <chrono>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/test_server.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits until everything posted to `executor` before now has run. The
// signal is shared: the worker may still be inside set() when the wait ends.
bool round_trip(asio::io_context::executor_type executor) {
  auto done = std::make_shared<test::Signal>();
  asio::post(executor, [done] { done->set(); });
  return done->wait();
}

std::size_t open_connections(const test::TestServer& server) {
  const auto open = server.open_per_worker();
  return std::accumulate(open.begin(), open.end(), std::size_t{0});
}

struct FirstBytes {
  const char* name;
  std::string bytes;
  support::HttpVersion version;
};

TEST(FirstBytes, DeadlineAndBytesReadyInOneTurn) {
  constexpr auto deadline = 50ms;
  constexpr auto held = 120ms;
  ServerOptions options;
  options.idle_timeout = deadline;
  options.head_timeout = deadline;
  Handler handler = [](Request&) -> asio::awaitable<Response> {
    Response response;
    response.body = std::string("ok");
    co_return response;
  };
  test::TestServer server(handler, options);

  const std::vector<FirstBytes> cases = {
      {"HTTP/1.1", "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", support::HttpVersion::Http1},
      // The whole client preface in one piece, so that one read ends the wait.
      {"HTTP/2", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9),
       support::HttpVersion::Http2PriorKnowledge},
  };
  // A few tries each: one whose bytes come only after the worker is free
  // again does not meet the deadline in the same turn.
  for (const auto& c : cases) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(::testing::Message() << c.name << ", attempt " << attempt);
      ASSERT_TRUE(test::eventually([&] { return open_connections(server) == 0; }));
      support::RawSocket socket(server.port());
      ASSERT_TRUE(socket.connected());
      // The least busy worker, the first among equals, serves it; two trips
      // through its queue let the connection start and arm its deadline.
      ASSERT_TRUE(test::eventually([&] { return server.open_per_worker()[0] == 1; }));
      ASSERT_TRUE(round_trip(server.executor()));
      ASSERT_TRUE(round_trip(server.executor()));

      auto holding = std::make_shared<test::Signal>();
      asio::post(server.executor(), [holding, held] {
        holding->set();
        std::this_thread::sleep_for(held);
      });
      ASSERT_TRUE(holding->wait());
      ASSERT_TRUE(socket.send(c.bytes));

      // Answered or closed at the deadline, it ends either way (the idle
      // deadline closes an answered one) and gives its place back.
      socket.read_until_close(test::guard);
      EXPECT_TRUE(socket.peer_closed());
      EXPECT_TRUE(test::eventually([&] { return open_connections(server) == 0; }));
    }
    auto health = support::http_request(c.version, "GET", server.url("/health"), {}, {}, 5s);
    EXPECT_EQ(health.status, 200) << c.name << ": " << health.error;
    EXPECT_EQ(health.body, "ok") << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::http
