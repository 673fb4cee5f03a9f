// HTTP/2 connection churn over real loopback sockets: many short connections,
// each opening a few hundred streams and resetting them (or leaving them
// open) before it closes. The server must stay bounded: handlers per
// connection, handlers left over, memory, and it must keep answering.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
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
using Clock = std::chrono::steady_clock;

// HTTP/2 frame types, flags and codes the test writes by hand.
constexpr std::uint8_t frame_headers = 0x1;
constexpr std::uint8_t frame_rst_stream = 0x3;
constexpr std::uint8_t frame_settings = 0x4;
constexpr std::uint8_t flags_end_headers_and_stream = 0x4 | 0x1;
constexpr std::uint32_t error_cancel = 0x8;

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto length = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put_u32(out, stream & 0x7fffffffu);
  out.append(payload);
}

// A literal header field without indexing, new name; names and values here stay under 127 bytes.
void put_literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

// One connection's bytes: preface, SETTINGS, then `streams` GET requests
// tagged with the connection, each reset at once when `reset` is set.
std::string churn_bytes(int connection, int streams, bool reset) {
  std::string block;
  put_literal(block, ":method", "GET");
  put_literal(block, ":scheme", "http");
  put_literal(block, ":path", "/slow");
  put_literal(block, ":authority", "127.0.0.1");
  put_literal(block, "x-connection", std::to_string(connection));
  std::string rst;
  put_u32(rst, error_cancel);

  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  put_frame(out, frame_settings, 0, 0, {});
  for (int i = 0; i < streams; ++i) {
    const auto id = static_cast<std::uint32_t>(2 * i + 1);
    put_frame(out, frame_headers, flags_end_headers_and_stream, id, block);
    if (reset) put_frame(out, frame_rst_stream, 0, id, rst);
  }
  return out;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// Handlers running now, in all and per connection, and the most one connection ever had.
class HandlerCount {
 public:
  void enter(const std::string& connection) {
    std::lock_guard lock(mutex_);
    const int now = ++per_connection_[connection];
    most_ = std::max(most_, now);
    ++running_;
  }
  void leave(const std::string& connection) {
    std::lock_guard lock(mutex_);
    if (--per_connection_[connection] == 0) per_connection_.erase(connection);
    --running_;
  }
  int running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  int most() {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> per_connection_;
  int running_ = 0;
  int most_ = 0;
};

// The guard must hold the free memory sanitizers keep aside (256 MB by default) on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr long rss_growth_limit_kib = (200 + 256) * 1024;
#else
constexpr long rss_growth_limit_kib = 200 * 1024;
#endif

TEST(H2Churn, ResetStreamsOnShortConnectionsKeepTheServerBounded) {
  HandlerCount count;
  Handler handler = [&count](Request& request) -> asio::awaitable<Response> {
    Response response;
    if (request.path() == "/health") {
      response.body = std::string("ok");
      co_return response;
    }
    const std::string connection(request.headers().get("x-connection").value_or(""));
    count.enter(connection);
    struct Leave {
      HandlerCount& count;
      const std::string& connection;
      ~Leave() { count.leave(connection); }
    } leave{count, connection};
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    response.body = std::string("late");
    co_return response;
  };
  test::TestServer server(handler);

  const long rss_before = rss_kib();
  const auto end = Clock::now() + 2s;
  int connections = 0;
  // Bounded in number too: a sanitizer build on a busy machine must still
  // get through the backlog within the settle time.
  while (Clock::now() < end && connections < 80) {
    support::RawSocket socket(server.port());
    ASSERT_TRUE(socket.connected());
    socket.send(churn_bytes(connections, 300, connections % 2 == 0));
    socket.close();
    ++connections;
  }
  const long rss_after = rss_kib();

  // Connections are accepted in order, so once this one is answered every
  // churned one has been taken in; then the server must close them all and
  // end their handlers. The limits are generous for a sanitizer build on a
  // loaded machine and never reached when the server works.
  constexpr auto settle_limit = 60s;
  auto first = support::http_request(support::HttpVersion::Http2PriorKnowledge, "GET", server.url("/health"), {}, {},
                                     settle_limit);
  EXPECT_EQ(first.status, 200) << first.error;
  const auto open_connections = [&server] {
    std::size_t open = 0;
    for (std::size_t n : server.open_per_worker()) open += n;
    return open;
  };
  const auto settle = Clock::now() + settle_limit;
  while ((count.running() > 0 || open_connections() > 0) && Clock::now() < settle)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(count.running(), 0) << "handlers still running 60 s after the last of " << connections << " connections";
  EXPECT_LE(count.most(), 128);
  EXPECT_GT(count.most(), 0) << "no handler ever ran: the frames were not taken as requests";
  EXPECT_LT(rss_after - rss_before, rss_growth_limit_kib)
      << "RSS went from " << rss_before << " KiB to " << rss_after << " KiB over " << connections << " connections";

  auto health = support::http_request(support::HttpVersion::Http2PriorKnowledge, "GET", server.url("/health"), {}, {},
                                      settle_limit);
  EXPECT_EQ(health.status, 200) << health.error;
  EXPECT_EQ(health.body, "ok");
}

// One connection's bytes of requests for /health, all sent at once, tagged
// with the connection.
std::string health_bytes(support::HttpVersion version, int requests, int connection) {
  const std::string tag = std::to_string(connection);
  std::string out;
  if (version == support::HttpVersion::Http1) {
    for (int i = 0; i < requests; ++i) out += "GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\nx-connection: " + tag + "\r\n\r\n";
    return out;
  }
  std::string block;
  put_literal(block, ":method", "GET");
  put_literal(block, ":scheme", "http");
  put_literal(block, ":path", "/health");
  put_literal(block, ":authority", "127.0.0.1");
  put_literal(block, "x-connection", tag);
  out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  put_frame(out, frame_settings, 0, 0, {});
  for (int i = 0; i < requests; ++i)
    put_frame(out, frame_headers, flags_end_headers_and_stream, static_cast<std::uint32_t>(2 * i + 1), block);
  return out;
}

// Clients that connect, send 128 requests and close at once, as fast as the
// server takes their connections: the server takes them no faster than its
// workers serve them, so only a few are open at any time, however many come.
TEST(Churn, ConnectionsAsFastAsAcceptedStayFewAtOnce) {
  constexpr int connections_per_client = 500;
  constexpr int clients = 3;
  constexpr int requests = 128;
  // A few per worker and accept loop; unbounded, nearly all are open at once.
  constexpr std::size_t most_open_allowed = 300;
  struct Case {
    const char* name;
    support::HttpVersion version;
  };
  for (const Case& c : {Case{"HTTP/2", support::HttpVersion::Http2PriorKnowledge},
                        Case{"HTTP/1.1", support::HttpVersion::Http1}}) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::unordered_set<std::string> served;  // connections whose first request ran
    Handler handler = [&](Request& request) -> asio::awaitable<Response> {
      {
        std::lock_guard lock(mutex);
        served.emplace(request.headers().get("x-connection").value_or(""));
      }
      Response response;
      response.body = std::string("ok");
      co_return response;
    };
    const auto served_count = [&] {
      std::lock_guard lock(mutex);
      return static_cast<int>(served.size());
    };
    test::TestServer server(handler);
    const auto open_now = [&server] {
      const auto open = server.open_per_worker();
      return std::accumulate(open.begin(), open.end(), std::size_t{0});
    };

    std::atomic<bool> churning{true};
    std::atomic<int> made{0};
    std::size_t most_open = 0;
    std::thread watch([&] {
      while (churning.load()) {
        most_open = std::max(most_open, open_now());
        std::this_thread::sleep_for(1ms);
      }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < clients; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < connections_per_client; ++i) {
          const std::string bytes = health_bytes(c.version, requests, t * connections_per_client + i);
          support::RawSocket socket(server.port());
          if (!socket.connected()) continue;
          socket.send(bytes);
          socket.close();
          made.fetch_add(1);
        }
      });
    }
    for (auto& t : senders) t.join();
    // Every connection is served in the end, however slowly a loaded machine goes.
    const auto settle = Clock::now() + 120s;
    while ((served_count() < made.load() || open_now() > 0) && Clock::now() < settle)
      std::this_thread::sleep_for(10ms);
    churning = false;
    watch.join();

    EXPECT_GE(made.load(), clients * connections_per_client * 9 / 10);
    EXPECT_EQ(served_count(), made.load());
    EXPECT_EQ(open_now(), 0u);
    EXPECT_LE(most_open, most_open_allowed) << "over " << made.load() << " connections";
    auto health = support::http_request(c.version, "GET", server.url("/health"), {}, {}, 5s);
    EXPECT_EQ(health.status, 200) << health.error;
  }
}

}  // namespace
}  // namespace tarnwick::http
