#include "http/client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "support/full_listener.hpp"
#include "support/raw_server.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using support::RawServer;
using Socket = RawServer::Socket;

// The client runs on a worker thread, and is called there, as in the proxy;
// the test thread waits on futures.
class ClientTest : public ::testing::Test {
 protected:
  // The client honours the proxy variables; the tests must reach 127.0.0.1 itself.
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      ::unsetenv(name);
  }

  Client make_client(ClientSettings settings = {}) {
    auto client = Client::build(worker(), settings);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(worker(), std::move(task), asio::use_future).get();
  }

  // POST and read the whole body.
  struct Whole {
    std::uint16_t status = 0;
    Headers headers;
    std::string body;
  };
  std::expected<Whole, Error> post_whole(const Client& client, std::string url, Headers headers = {},
                                         std::string body = "{}") {
    return run([&]() -> asio::awaitable<std::expected<Whole, Error>> {
      auto response = co_await client.post(url, headers, body);
      if (!response) co_return std::unexpected(response.error());
      auto bytes = co_await response->bytes();
      if (!bytes) co_return std::unexpected(bytes.error());
      co_return Whole{response->status(), response->headers(), std::move(*bytes)};
    }());
  }

  asio::io_context::executor_type worker() { return runtime_.worker(0).get_executor(); }

  runtime::Runtime runtime_{1};
};

void answer(Socket& s, std::string_view response) {
  support::read_request(s);
  support::write_all(s, response);
}

// Parameters, not captures: the coroutine outlives the call that starts it.
asio::awaitable<std::expected<std::string, Error>> post_and_read(const Client& client, std::string url,
                                                                 std::string body) {
  auto response = co_await client.post(std::move(url), {}, std::move(body));
  if (!response) co_return std::unexpected(response.error());
  co_return co_await response->bytes();
}

ClientSettings with_timeout(std::chrono::milliseconds limit) {
  ClientSettings settings;
  settings.timeout = limit;
  return settings;
}

// Whether the peer closed within `bound`; what it sends meanwhile is dropped.
bool closed_within(Socket& s, std::chrono::milliseconds bound) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  return support::wait_for_close(s);
}

std::uint16_t closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST_F(ClientTest, ReadsStatusHeadersAndWholeBody) {
  RawServer server([](Socket& s) {
    answer(s, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Two: a\r\nX-Two: b\r\n"
              "Content-Length: 11\r\n\r\n{\"ok\":true}");
  });
  Client client = make_client();
  auto got = post_whole(client, server.url("/v1/chat/completions"));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->headers.get("content-type"), "application/json");
  EXPECT_EQ(got->headers.get_all("x-two"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(got->body, "{\"ok\":true}");
}

TEST_F(ClientTest, AnswersOutsideSuccessAndRedirectsComeBackAsGiven) {
  struct Case {
    const char* response;
    std::uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "hi"},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n", 302, ""},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\nmodel not loaded", 500, "model not loaded"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const Case& c : cases) {
    RawServer server([&](Socket& s) { answer(s, c.response); });
    Client client = make_client();
    auto got = post_whole(client, server.url("/x"));
    ASSERT_TRUE(got.has_value()) << c.response << got.error().debug();
    EXPECT_EQ(got->status, c.status) << c.response;
    EXPECT_EQ(got->body, c.body) << c.response;
  }
}

TEST_F(ClientTest, DeliversChunksAsTheyArrive) {
  std::latch first_seen(1);
  RawServer server([&](Socket& s) {
    answer(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    first_seen.wait();
    support::write_all(s, "6\r\nsecond\r\n0\r\n\r\n");
  });
  Client client = make_client();
  auto pieces = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto response = co_await client.post(server.url("/s"), {}, "{}");
    if (!response) co_return out;
    std::string seen;
    // The second piece is only sent once the first has been seen here.
    while (seen != "first") {
      auto piece = co_await response->chunk();
      if (!piece || !*piece) co_return out;
      seen += **piece;
    }
    out.push_back(seen);
    first_seen.count_down();
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) {
        out.push_back("error: " + piece.error().display());
        co_return out;
      }
      if (!*piece) co_return out;
      out.push_back(std::move(**piece));
    }
  }());
  ASSERT_GE(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "first");
  std::string rest;
  for (std::size_t i = 1; i < pieces.size(); ++i) rest += pieces[i];
  EXPECT_EQ(rest, "second");
}

TEST_F(ClientTest, SendsOnlyTheGivenHeadersWithHostAndLength) {
  struct Case {
    Headers headers;
    std::string body;
    std::set<std::string> lines;  // header lines apart from the request line
  };
  const Case cases[] = {
      {{}, "{}", {"Host: HOST", "Content-Length: 2"}},
      {{{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}},
       "{\"a\":1}",
       {"Host: HOST", "Content-Length: 7", "Content-Type: application/json", "Authorization: Bearer k"}},
      {{{"Accept", "text/event-stream"}, {"User-Agent", "tool/1"}},
       "",
       {"Host: HOST", "Content-Length: 0", "Accept: text/event-stream", "User-Agent: tool/1"}},
      // Large bodies go out at once, without waiting for an interim answer.
      {{}, std::string(2 * 1024 * 1024, 'x'), {"Host: HOST", "Content-Length: 2097152"}},
      // A stale length or framing from elsewhere cannot misframe the body.
      {{{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "{}", {"Host: HOST", "Content-Length: 2"}},
  };
  for (const Case& c : cases) {
    std::promise<std::string> seen;
    RawServer server([&](Socket& s) {
      seen.set_value(support::read_request(s));
      support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    Client client = make_client();
    ASSERT_TRUE(post_whole(client, server.url("/v1/chat/completions"), c.headers, c.body).has_value());
    std::string raw = seen.get_future().get();
    std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(raw.substr(head_end + 4), c.body);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < head_end;) {
      std::size_t end = raw.find("\r\n", at);
      lines.push_back(raw.substr(at, end - at));
      at = end + 2;
    }
    EXPECT_EQ(lines.front(), "POST /v1/chat/completions HTTP/1.1");
    std::set<std::string> expected;
    for (std::string line : c.lines) {
      if (line == "Host: HOST") line = "Host: 127.0.0.1:" + std::to_string(server.port());
      expected.insert(line);
    }
    EXPECT_EQ(std::set<std::string>(lines.begin() + 1, lines.end()), expected);
    EXPECT_EQ(lines.size() - 1, expected.size()) << raw;
  }
}

TEST_F(ClientTest, RefusedConnectionIsAConnectFailureOfTheRequest) {
  std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  Client client = make_client();
  auto got = post_whole(client, url);
  ASSERT_FALSE(got.has_value());
  const Error& e = got.error();
  EXPECT_EQ(e.kind(), Error::Kind::Request);
  EXPECT_TRUE(e.is_connect());
  EXPECT_FALSE(e.is_timeout());
  EXPECT_EQ(e.display(), "error sending request for url (" + url + ")");
  ASSERT_EQ(e.causes().size(), 2u) << e.debug();
  EXPECT_NE(e.causes()[0].display.find("Couldn't connect to server"), std::string::npos) << e.debug();
  EXPECT_EQ(e.causes()[1].display, "Connection refused");
  EXPECT_EQ(e.causes()[1].debug, "Os(111, \"Connection refused\")");
}

TEST_F(ClientTest, FailedTlsHandshakeIsAConnectFailure) {
  // Plain text where a TLS server hello belongs.
  RawServer server([](Socket& s) {
    char buffer[512];
    boost::system::error_code ec;
    s.read_some(asio::buffer(buffer), ec);
    support::write_all(s, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  Client client = make_client();
  auto got = post_whole(client, url);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::Request) << got.error().debug();
  EXPECT_TRUE(got.error().is_connect()) << got.error().debug();
  EXPECT_EQ(got.error().display(), "error sending request for url (" + url + ")");
}

TEST_F(ClientTest, UnusableRequestsFailAsBuilderErrors) {
  struct Case {
    std::string url;
    Headers headers;
  };
  const Case cases[] = {
      {"not a url", {}},
      {"http://[::1/x", {}},
      {"ftp://127.0.0.1/x", {}},
      {"file:///etc/passwd", {}},
      {"http://127.0.0.1:1/x", {{"X-Bad", "a\r\nInjected: yes"}}},
      {"http://127.0.0.1:1/x", {{"Bad Name", "v"}}},
  };
  Client client = make_client();
  for (const Case& c : cases) {
    auto got = post_whole(client, c.url, c.headers);
    ASSERT_FALSE(got.has_value()) << c.url;
    EXPECT_EQ(got.error().kind(), Error::Kind::Builder) << c.url;
    EXPECT_EQ(got.error().display(), "builder error for url (" + c.url + ")");
    EXPECT_FALSE(got.error().causes().empty());
  }
}

TEST_F(ClientTest, BuildRejectsUnusableSettings) {
  ClientSettings cases[3];
  cases[0].connect_timeout = -1ms;
  cases[1].timeout = -1ms;
  cases[2].tcp_keepalive = -5ms;
  for (const ClientSettings& s : cases) {
    auto client = Client::build(worker(), s);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().display(), "builder error");
  }
}

TEST_F(ClientTest, TimeLimitWithoutAHeadIsARequestTimeout) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    bool connect;  // zero is spent before any connection is made
  };
  // Long enough for a connect on a loaded machine: the limit is spent waiting for the head.
  const Case cases[] = {{"while waiting for the head", 2s, false}, {"zero", 0ms, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([](Socket& s) { support::wait_for_close(s); });
    Client client = make_client(with_timeout(c.limit));
    auto got = post_whole(client, server.url("/never"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::Request);
    EXPECT_TRUE(got.error().is_timeout());
    EXPECT_EQ(got.error().is_connect(), c.connect) << got.error().debug();
    EXPECT_EQ(got.error().display(), "error sending request for url (" + server.url("/never") + ")");
    EXPECT_FALSE(got.error().causes().empty());
    if (c.connect) {
      EXPECT_EQ(server.accepted(), 0u);
    } else {
      server.wait_finished(1);  // the connection was given up
    }
  }
}

TEST_F(ClientTest, BodyFailuresAfterTheHeadAreBodyErrors) {
  struct Case {
    const char* name;
    bool hold;  // keep the connection open instead of closing it
    bool timeout;
    std::chrono::milliseconds limit;  // the head comes well within it, on a loaded machine too
  };
  const Case cases[] = {{"cut short", false, false, 60s}, {"time limit in the body", true, true, 2s}};
  for (const Case& c : cases) {
    RawServer server([&](Socket& s) {
      answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      if (c.hold) support::wait_for_close(s);
    });
    Client client = make_client(with_timeout(c.limit));
    auto got = run([&]() -> asio::awaitable<std::expected<std::string, Error>> {
      auto response = co_await client.post(server.url("/cut"), {}, "{}");
      if (!response) co_return std::unexpected(response.error());
      EXPECT_EQ(response->status(), 200);
      co_return co_await response->bytes();
    }());
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind(), Error::Kind::Body) << c.name << got.error().debug();
    EXPECT_TRUE(got.error().is_body());
    EXPECT_EQ(got.error().is_timeout(), c.timeout) << c.name;
    EXPECT_FALSE(got.error().is_connect());
    EXPECT_EQ(got.error().display(), "request or response body error for url (" + server.url("/cut") + ")");
  }
}

TEST_F(ClientTest, ReusesThePooledConnection) {
  RawServer server([](Socket& s) {
    for (int i = 0; i < 3; ++i) {
      if (support::read_request(s).empty()) return;
      support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
    }
  });
  ClientSettings settings;
  settings.pool_idle_timeout = 30s;
  settings.tcp_keepalive = 15s;
  Client client = make_client(settings);
  Client copy = client;  // copies share the pool
  for (int i = 0; i < 3; ++i) {
    auto got = post_whole(i % 2 ? copy : client, server.url("/again"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(got->body, std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 1u);
}

TEST_F(ClientTest, PooledConnectionClosedByTheServerIsReplaced) {
  RawServer server([](Socket& s) { answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  Client client = make_client();
  for (int i = 0; i < 2; ++i) {
    auto got = post_whole(client, server.url("/once"));
    ASSERT_TRUE(got.has_value()) << i << got.error().debug();
    EXPECT_EQ(got->body, "ok");
    server.wait_finished(i + 1);  // the server has closed this connection
  }
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(ClientTest, ClosesPooledConnectionsIdleTooLong) {
  RawServer server([](Socket& s) {
    while (!support::read_request(s).empty()) support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  ClientSettings settings;
  settings.pool_idle_timeout = 1s;
  Client client = make_client(settings);
  ASSERT_TRUE(post_whole(client, server.url("/a")).has_value());
  std::this_thread::sleep_for(2100ms);  // well past the idle limit, counted in whole seconds
  ASSERT_TRUE(post_whole(client, server.url("/b")).has_value());
  EXPECT_EQ(server.accepted(), 2u);
}

TEST_F(ClientTest, ManyRequestsAtOnce) {
  RawServer server([](Socket& s) {
    for (;;) {
      std::string request = support::read_request(s);
      if (request.empty()) return;
      std::string body = request.substr(request.find("\r\n\r\n") + 4);
      support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
  });
  Client client = make_client();
  constexpr int kCount = 24;
  std::vector<std::future<std::expected<std::string, Error>>> results;
  for (int i = 0; i < kCount; ++i) {
    results.push_back(asio::co_spawn(
        worker(),
        post_and_read(client, server.url("/echo"), "body " + std::to_string(i)),
        asio::use_future));
  }
  for (int i = 0; i < kCount; ++i) {
    auto got = results[i].get();
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, "body " + std::to_string(i));
  }
}

TEST_F(ClientTest, PausesALaggingConsumerAndLosesNothing) {
  constexpr std::size_t kSize = 16 * 1024 * 1024;
  std::string payload(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) payload[i] = static_cast<char>(i % 251);
  RawServer server([&](Socket& s) {
    answer(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    support::write_all(s, payload);
  });
  Client client = make_client();
  auto got = run([&]() -> asio::awaitable<std::pair<std::string, std::uint64_t>> {
    auto response = co_await client.post(server.url("/big"), {}, "{}");
    if (!response) co_return std::pair<std::string, std::uint64_t>{};
    // Not pulling until the transfer has been held.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (response->pause_count() == 0) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    std::string all;
    for (;;) {
      auto piece = co_await response->chunk();
      if (!piece) {
        ADD_FAILURE() << piece.error().debug();
        break;
      }
      if (!*piece) break;
      all += **piece;
    }
    co_return std::pair{std::move(all), response->pause_count()};
  }());
  EXPECT_GE(got.second, 1u);
  EXPECT_EQ(got.first.size(), kSize);
  EXPECT_TRUE(got.first == payload);
}

TEST_F(ClientTest, DroppingTheAnswerMidBodyClosesTheConnection) {
  std::promise<bool> closed;
  RawServer server([&](Socket& s) {
    answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nabc");
    closed.set_value(support::wait_for_close(s));
  });
  Client client = make_client();
  auto first = run([&]() -> asio::awaitable<std::string> {
    auto response = co_await client.post(server.url("/drop"), {}, "{}");
    if (!response) co_return "";
    auto piece = co_await response->chunk();
    co_return piece && *piece ? **piece : "";
  }());  // the answer goes out of scope here
  EXPECT_EQ(first, "abc");
  EXPECT_TRUE(closed.get_future().get());
}

// Past the answer limit bytes() fails at once and closes the connection,
// while the peer still has body to send.
TEST_F(ClientTest, WholeBodyPastTheAnswerLimitFailsAndEndsTheTransfer) {
  constexpr std::size_t kLimit = 100 * 1024;
  struct Case {
    const char* name;
    std::size_t size;
    bool announced;  // with a Content-Length; else the body ends with the connection
    bool passes;
  };
  const Case cases[] = {
      {"at the limit", kLimit, true, true},
      {"one byte over", kLimit + 1, true, false},
      // Beyond the limit and all that the sockets' buffers can hold on the way.
      {"without end", std::size_t{64} * 1024 * 1024, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::size_t> written;  // body bytes the peer took before it was closed
    RawServer server([&](Socket& s) {
      support::read_request(s);
      bool open = support::write_all(s, c.announced ? fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", c.size)
                                                    : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      const std::string block(16 * 1024, 'x');
      std::size_t sent = 0;
      while (open && sent < c.size) {
        const std::size_t n = std::min(block.size(), c.size - sent);
        open = support::write_all(s, std::string_view(block).substr(0, n));
        if (open) sent += n;
      }
      written.set_value(sent);
      if (open && c.announced) support::wait_for_close(s);
    });
    ClientSettings settings;
    settings.answer_limit = kLimit;
    Client client = make_client(settings);
    auto got = run(post_and_read(client, server.url("/big"), "{}"));
    auto sent = written.get_future();
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready) << "the peer is still writing";
    if (c.passes) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->size(), c.size);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), Error::Kind::Body);
    EXPECT_FALSE(got.error().is_timeout());
    EXPECT_EQ(got.error().display(), "request or response body error for url (" + server.url("/big") + ")");
    ASSERT_EQ(got.error().causes().size(), 1u);
    EXPECT_EQ(got.error().causes()[0].display, "response body over 102400 bytes");
    EXPECT_EQ(got.error().causes()[0].debug, "TooLarge(102400)");
    if (!c.announced) {
      EXPECT_LT(sent.get(), c.size) << "the connection was closed only at the end of the body";
    }
  }
}

TEST_F(ClientTest, TerminalCancellationAbortsTheTransfer) {
  struct Case {
    const char* name;
    const char* response;  // what the server sends before going quiet
  };
  const Case cases[] = {{"waiting for the head", ""},
                        {"waiting for the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"}};
  for (const Case& c : cases) {
    std::promise<bool> closed;
    std::latch request_in(1);
    RawServer server([&](Socket& s) {
      answer(s, c.response);
      request_in.count_down();
      closed.set_value(support::wait_for_close(s));
    });
    Client client = make_client();
    asio::cancellation_signal signal;
    // On the client's worker, as a connection's handler calls it.
    auto result = asio::co_spawn(
        worker(),
        post_and_read(client, server.url("/cancel"), "{}"),
        asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    request_in.wait();
    // Cancellation is emitted where the coroutine runs.
    asio::post(worker(), [&] { signal.emit(asio::cancellation_type::terminal); });
    auto got = result.get();
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().causes().at(0).display, "operation was cancelled") << c.name;
    EXPECT_TRUE(closed.get_future().get()) << c.name;
  }
}

TEST_F(ClientTest, LosingARaceWithATimerAbortsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<bool> closed;
  RawServer server([&](Socket& s) {
    support::read_request(s);
    closed.set_value(support::wait_for_close(s));
  });
  Client client = make_client();
  auto timer_won = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto raced = co_await (client.post(server.url("/slow"), {}, "{}") || timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(timer_won);
  EXPECT_TRUE(closed.get_future().get());
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// With TimeLimit::Gaps the limit bounds each wait for the peer, not the whole
// answer; a consumer that holds the transfer back does not use it up.
TEST_F(ClientTest, GapLimitBoundsEachWaitForThePeer) {
  constexpr auto limit = 1000ms;
  struct Case {
    const char* name;
    bool silent;                              // the server falls silent once the client has the first half
    std::chrono::milliseconds consumer_wait;  // before the consumer pulls at all
    bool times_out;
  };
  const Case cases[] = {
      {"steady pieces outlast the limit", false, 0ms, false},
      {"a held-back consumer is not the peer's silence", false, 2 * limit, false},
      {"silence past the limit", true, 0ms, true},
  };
  constexpr std::size_t kHalf = 4 * 1024 * 1024;  // beyond the client's buffer, so it pauses
  constexpr int kPieces = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> first_half;
    auto had_first_half = first_half.get_future();
    RawServer server([&](Socket& s) {
      answer(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * kHalf) + "\r\n\r\n");
      // Pieces every 100 ms for 1.6 s: longer than the limit in all, a tenth of it apart.
      for (int i = 0; i < kPieces; ++i) {
        support::write_all(s, std::string(kHalf / kPieces, 'a'));
        std::this_thread::sleep_for(100ms);
      }
      if (c.silent) {
        // Silent from the client's last byte on, however late it reads them,
        // until it gives up; the rest comes only if it never does.
        if (had_first_half.wait_for(60s) != std::future_status::ready) return;
        if (closed_within(s, 60s)) return;
      }
      support::write_all(s, std::string(kHalf, 'b'));
      support::wait_for_close(s);
    });
    Client client = make_client(with_timeout(limit));
    auto got = run([&]() -> asio::awaitable<std::expected<std::string, Error>> {
      auto response = co_await client.post(server.url("/gaps"), {}, "{}", TimeLimit::Gaps);
      if (!response) co_return std::unexpected(response.error());
      asio::steady_timer timer(co_await asio::this_coro::executor, c.consumer_wait);
      co_await timer.async_wait(asio::use_awaitable);
      if (!c.silent) co_return co_await response->bytes();
      std::string all;
      for (;;) {
        auto piece = co_await response->chunk();
        if (!piece) co_return std::unexpected(piece.error());
        if (!*piece) co_return all;
        const bool reached = all.size() < kHalf && all.size() + (*piece)->size() >= kHalf;
        all += **piece;
        if (reached) first_half.set_value();
      }
    }());
    if (c.times_out) {
      ASSERT_FALSE(got.has_value()) << "the silence was not cut short";
      EXPECT_EQ(got.error().kind(), Error::Kind::Body) << got.error().debug();
      EXPECT_TRUE(got.error().is_timeout());
      EXPECT_FALSE(got.error().is_connect());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->size(), 2 * kHalf);
    }
  }
}

TEST_F(ClientTest, GapLimitAsLongAsTheSettingsAllowMeansNoLimit) {
  RawServer server([](Socket& s) { answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  Client client = make_client(with_timeout(std::chrono::milliseconds::max()));
  auto got = run([&]() -> asio::awaitable<std::expected<std::string, Error>> {
    auto response = co_await client.post(server.url("/long"), {}, "{}", TimeLimit::Gaps);
    if (!response) co_return std::unexpected(response.error());
    co_return co_await response->bytes();
  }());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, "ok");
}

TEST_F(ClientTest, GapLimitBoundsTheWaitForTheHead) {
  RawServer server([](Socket& s) { support::wait_for_close(s); });
  Client client = make_client(with_timeout(300ms));
  auto got = run([&]() -> asio::awaitable<std::optional<Error>> {
    auto response = co_await client.post(server.url("/never"), {}, "{}", TimeLimit::Gaps);
    if (response) co_return std::nullopt;
    co_return response.error();
  }());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind(), Error::Kind::Request);
  EXPECT_TRUE(got->is_timeout());
  EXPECT_EQ(got->display(), "error sending request for url (" + server.url("/never") + ")");
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// An abort posted to a client whose worker stopped before running it still
// ends the transfer when the worker's queue is dropped: the connection
// closes, and the transfer and its pool do not keep each other alive.
TEST(ClientShutdown, AnAbortThatNeverRunsStillEndsTheTransfer) {
  std::atomic<bool> closed{false};
  RawServer server([&](Socket& s) {
    support::read_request(s);
    support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    closed = support::wait_for_close(s);
  });
  std::optional<ClientResponse> response;
  {
    asio::io_context worker;
    {
      auto work = asio::make_work_guard(worker);
      std::thread thread([&] { worker.run(); });
      auto client = Client::build(worker.get_executor(), {});
      if (client) {
        response = asio::co_spawn(
                       worker,
                       [&]() -> asio::awaitable<std::optional<ClientResponse>> {
                         auto got = co_await client->post(server.url("/x"), {}, "{}");
                         if (!got) co_return std::nullopt;
                         co_return std::optional<ClientResponse>(std::move(*got));
                       },
                       asio::use_future)
                       .get();
      }
      worker.stop();
      thread.join();
      ASSERT_TRUE(response.has_value());
    }
    // Off the stopped worker: the abort is posted and never runs.
    response.reset();
    EXPECT_FALSE(closed);
  }
  const auto until = std::chrono::steady_clock::now() + 60s;  // a guard for a loaded machine
  while (!closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// A connect that never completes is a connect failure, whichever limit ends
// it; a pooled connection that was reused is not.
TEST_F(ClientTest, AConnectThatNeverCompletesIsAConnectTimeout) {
  support::FullListener full;
  ASSERT_TRUE(full.filled());
  // Answers the first request and leaves the second on the same connection unanswered.
  RawServer pooled([](Socket& s) {
    answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    support::read_request(s);
    support::wait_for_close(s);
  });
  struct Case {
    const char* name;
    std::string url;
    TimeLimit limit;
    bool warm_up;  // one answered request first, so the second reuses its connection
    bool connect;
  };
  const Case cases[] = {
      {"never accepted, whole limit", full.url("/never"), TimeLimit::Whole, false, true},
      {"never accepted, gap limit", full.url("/never"), TimeLimit::Gaps, false, true},
      {"a reused connection", pooled.url("/again"), TimeLimit::Whole, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = make_client(with_timeout(400ms));
    if (c.warm_up) {
      auto first = post_whole(client, c.url);
      ASSERT_TRUE(first.has_value()) << first.error().debug();
    }
    auto got = run([&]() -> asio::awaitable<std::optional<Error>> {
      auto response = co_await client.post(c.url, {}, "{}", c.limit);
      if (response) co_return std::nullopt;
      co_return response.error();
    }());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind(), Error::Kind::Request);
    EXPECT_TRUE(got->is_timeout());
    EXPECT_EQ(got->is_connect(), c.connect) << got->debug();
    EXPECT_EQ(got->display(), "error sending request for url (" + c.url + ")");
  }
  EXPECT_EQ(pooled.accepted(), 1u);
}

// A 1xx status that no final head follows leaves no answer to read: the
// request fails with a body error, and nothing of the head comes through.
TEST_F(ClientTest, AnInformationalStatusAsTheFinalAnswerCannotBeRead) {
  struct Case {
    const char* name;
    std::string response;
    bool server_closes;  // else it waits until the client gives the connection up
    std::uint16_t status;
  };
  const Case cases[] = {
      {"101 without an upgrade", "HTTP/1.1 101 Switching Protocols\r\n\r\nhello", false, 101},
      {"101 with a length", "HTTP/1.1 101 Switching Protocols\r\nContent-Length: 5\r\n\r\nhello", false, 101},
      {"101 over a connection that closes", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", true, 101},
      {"an interim head, then the end", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n", true, 103},
      {"a 1xx of no known meaning, then the end", "HTTP/1.1 199 Whatever\r\n\r\n", true, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<bool> closed;
    RawServer server([&](Socket& s) {
      answer(s, c.response);
      closed.set_value(c.server_closes || support::wait_for_close(s));
    });
    Client client = make_client(with_timeout(5s));
    auto got = post_whole(client, server.url("/x"));
    ASSERT_FALSE(got.has_value()) << got->status;
    EXPECT_EQ(got.error().kind(), Error::Kind::Body);
    EXPECT_FALSE(got.error().is_connect());
    EXPECT_FALSE(got.error().is_timeout());
    EXPECT_EQ(got.error().display(), "request or response body error for url (" + server.url("/x") + ")");
    ASSERT_EQ(got.error().causes().size(), 1u);
    EXPECT_EQ(got.error().causes()[0].display, fmt::format("informational status {} as the final answer", c.status));
    EXPECT_EQ(got.error().causes()[0].debug, fmt::format("Informational({})", c.status));
    EXPECT_TRUE(closed.get_future().get());
  }
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// Idle connections stay in the pool after a burst: a second burst as large
// opens none.
TEST_F(ClientTest, ABurstLeavesItsConnectionsPooled) {
  RawServer server([](Socket& s) {
    for (;;) {
      std::string request = support::read_request(s);
      if (request.empty()) return;
      support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  Client client = make_client();
  constexpr int kBurst = 24;
  const auto burst = [&] {
    std::vector<std::future<std::expected<std::string, Error>>> results;
    for (int i = 0; i < kBurst; ++i)
      results.push_back(asio::co_spawn(worker(), post_and_read(client, server.url("/burst"), "{}"), asio::use_future));
    for (auto& r : results) {
      auto got = r.get();
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, "ok");
    }
  };
  burst();
  const std::size_t opened = server.accepted();
  EXPECT_GT(opened, 1u) << "the burst did not run in parallel";
  burst();
  EXPECT_EQ(server.accepted(), opened);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// The pool's deadline moves later when the transfer that set it ends first:
// the one left still times out, with the same error, once its own limit is
// spent.
TEST_F(ClientTest, ATimeLimitStillEndsATransferWhenTheDeadlineMovesLater) {
  // The second starts once the first is at the server, and the first is
  // answered once the second is: the first's deadline is the earlier, and
  // the first ends well before it, however loaded the machine.
  std::promise<void> first_in, second_in;
  auto first_arrived = first_in.get_future();
  auto second_arrived = second_in.get_future();
  RawServer server([&](Socket& s) {
    const std::string request = support::read_request(s);
    if (request.find("/first") == std::string::npos) {
      second_in.set_value();
      support::wait_for_close(s);
      return;
    }
    first_in.set_value();
    if (second_arrived.wait_for(60s) != std::future_status::ready) return;
    support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    support::wait_for_close(s);
  });
  Client client = make_client(with_timeout(3s));
  auto first = asio::co_spawn(worker(), post_and_read(client, server.url("/first"), "{}"), asio::use_future);
  ASSERT_EQ(first_arrived.wait_for(60s), std::future_status::ready);
  auto second = asio::co_spawn(worker(), post_and_read(client, server.url("/second"), "{}"), asio::use_future);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto answered = first.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().debug();
  EXPECT_EQ(*answered, "ok");
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready) << "the second transfer never timed out";
  auto got = second.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::Request);
  EXPECT_TRUE(got.error().is_timeout());
  EXPECT_FALSE(got.error().is_connect()) << got.error().debug();
  EXPECT_EQ(got.error().display(), "error sending request for url (" + server.url("/second") + ")");
}

// A client with nothing in flight holds no work on its loop: a loop run
// until it is out of work returns once the answers are read.
TEST(ClientIdle, ALoopRunToItsEndReturnsAfterTheAnswer) {
  RawServer server([](Socket& s) {
    for (int i = 0; i < 2; ++i) answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    support::wait_for_close(s);
  });
  ClientSettings settings;
  settings.timeout = 120s;
  settings.connect_timeout = 60s;
  asio::io_context loop;
  auto client = Client::build(loop.get_executor(), settings);
  ASSERT_TRUE(client.has_value());
  // The second reuses the first one's connection, once the near deadlines of
  // connecting are past: only its own far time limits are left to arm.
  auto twice = [](const Client& c, std::string url) -> asio::awaitable<std::expected<std::string, Error>> {
    auto first = co_await post_and_read(c, url, "{}");
    if (!first) co_return first;
    asio::steady_timer pause(co_await asio::this_coro::executor, 400ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_return co_await post_and_read(c, url, "{}");
  };
  auto answered = asio::co_spawn(loop, twice(*client, server.url("/idle")), asio::use_future);
  std::thread runner([&] { loop.run(); });
  const bool ended = answered.wait_for(60s) == std::future_status::ready;
  // Bounded: a loop still held by a timer is stopped, and the test fails.
  std::future<void> returned = std::async(std::launch::async, [&] { runner.join(); });
  const bool returned_alone = returned.wait_for(30s) == std::future_status::ready;
  if (!returned_alone) loop.stop();
  returned.wait();
  ASSERT_TRUE(ended);
  auto got = answered.get();
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, "ok");
  EXPECT_TRUE(returned_alone) << "the loop was still held after the answers";
  EXPECT_EQ(server.accepted(), 1u);
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// Answers every request on its connection with the size of its body and a
// checksum of it, reading the body in small pieces with pauses when `slow`.
std::string checksum_answer(std::string_view body) {
  std::uint64_t sum = 0;
  for (unsigned char c : body) sum = sum * 31 + c;
  const std::string text = fmt::format("{} {}", body.size(), sum);
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", text.size(), text);
}

void answer_checksums(Socket& s, bool slow) {
  for (;;) {
    std::string data;
    char piece[16 * 1024];
    boost::system::error_code ec;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(piece), ec);
      if (ec) return;
      data.append(piece, n);
    }
    std::string head = data.substr(0, head_end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t length = 0;
    if (std::size_t at = head.find("content-length: "); at != std::string::npos)
      std::from_chars(head.data() + at + 16, head.data() + head.size(), length);
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      std::size_t n = s.read_some(asio::buffer(piece, std::min(sizeof piece, length - body.size())), ec);
      if (ec) return;
      body.append(piece, n);
      if (slow) std::this_thread::sleep_for(1ms);
    }
    if (!support::write_all(s, checksum_answer(body))) return;
  }
}

std::string patterned(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed) % 253);
  return out;
}

// Uploads of several MiB, the reader far slower than the writer: the socket
// fills and drains again and again, and every byte still arrives, on the
// same connection each time.
TEST_F(ClientTest, LargeUploadsToASlowReaderArriveWhole) {
  RawServer server([](Socket& s) { answer_checksums(s, true); });
  Client client = make_client(with_timeout(30s));
  const std::size_t sizes[] = {6 * 1024 * 1024, 3 * 1024 * 1024 + 17};
  for (unsigned i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const std::string body = patterned(sizes[i], i);
    auto got = run(post_and_read(client, server.url("/upload"), body));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    const std::string expected = checksum_answer(body);
    EXPECT_EQ(*got, expected.substr(expected.find("\r\n\r\n") + 4));
  }
  EXPECT_EQ(server.accepted(), 1u);
}

// Sequences of requests over kept and replaced connections: each socket
// stays with the reactor between transfers and leaves it when curl closes
// it, so a socket number used again is watched afresh.
TEST_F(ClientTest, SocketsOutliveTransfersAndLeaveWithTheirConnections) {
  RawServer kept([](Socket& s) { answer_checksums(s, false); });
  RawServer closing([](Socket& s) { answer(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  const std::string refused = fmt::format("http://127.0.0.1:{}/none", closed_port());
  enum class Step { Kept, Closing, Refused };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t kept_connections;
    std::size_t closing_connections;
  };
  const Case cases[] = {
      {"many requests over one connection", std::vector<Step>(40, Step::Kept), 1, 0},
      {"the upstream closes between requests", {Step::Closing, Step::Closing, Step::Closing}, 0, 3},
      {"a failed connect, then good ones", {Step::Refused, Step::Kept, Step::Refused, Step::Closing, Step::Kept}, 1, 1},
      {"a kept connection beside closed ones", {Step::Kept, Step::Closing, Step::Kept, Step::Closing, Step::Kept}, 1, 2},
  };
  std::size_t kept_before = 0;
  std::size_t closing_before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = make_client(with_timeout(10s));
    std::size_t closing_done = closing_before;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      switch (c.steps[i]) {
        case Step::Kept: {
          const std::string body = "request " + std::to_string(i);
          auto got = post_whole(client, kept.url("/kept"), {}, body);
          ASSERT_TRUE(got.has_value()) << got.error().debug();
          const std::string expected = checksum_answer(body);
          EXPECT_EQ(got->body, expected.substr(expected.find("\r\n\r\n") + 4));
          break;
        }
        case Step::Closing: {
          auto got = post_whole(client, closing.url("/once"));
          ASSERT_TRUE(got.has_value()) << got.error().debug();
          EXPECT_EQ(got->body, "ok");
          closing.wait_finished(++closing_done);  // closed before the next request
          break;
        }
        case Step::Refused: {
          auto got = post_whole(client, refused);
          ASSERT_FALSE(got.has_value());
          EXPECT_TRUE(got.error().is_connect()) << got.error().debug();
          break;
        }
      }
    }
    EXPECT_EQ(kept.accepted() - kept_before, c.kept_connections);
    EXPECT_EQ(closing.accepted() - closing_before, c.closing_connections);
    kept_before = kept.accepted();
    closing_before = closing.accepted();
  }
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// What a request came to, numbers left out of the texts (they hold times).
std::string outcome_of(const std::expected<std::string, Error>& got) {
  if (got) return "answered: " + *got;
  const Error& e = got.error();
  std::string out = fmt::format("failed: {} kind={} timeout={} connect={}", e.display(), static_cast<int>(e.kind()),
                                e.is_timeout(), e.is_connect());
  for (const auto& cause : e.causes()) out += " | " + cause.display + " / " + cause.debug;
  std::erase_if(out, [](char c) { return c >= '0' && c <= '9'; });
  return out;
}

// A handle used again carries nothing of its earlier request, nor do the
// client's kept header lists: the second of each pair comes to the same on a
// used client as on a fresh one.
TEST_F(ClientTest, AHandleUsedAgainCarriesNothingOfTheEarlierRequest) {
  // Answers with the request as it came, whole.
  RawServer echo([](Socket& s) {
    for (;;) {
      std::string request = support::read_request(s);
      if (request.empty()) return;
      support::write_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", request.size(), request));
    }
  });
  RawServer silent([](Socket& s) { support::wait_for_close(s); });
  // Long enough for an answer on a loaded machine.
  constexpr auto limit = 2s;
  // Sixteen pieces 200 ms apart: longer in all than the time limit, never a gap a tenth as long.
  const std::string pieces = "abcdefghijklmnop";
  RawServer slow([&](Socket& s) {
    support::read_request(s);
    support::write_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", pieces.size()));
    for (char piece : pieces) {
      std::this_thread::sleep_for(200ms);
      if (!support::write_all(s, std::string(1, piece))) return;
    }
    support::wait_for_close(s);
  });
  const std::string refused = fmt::format("http://127.0.0.1:{}/none", closed_port());
  struct Request {
    std::string url;
    Headers headers;
    std::string body = "{}";
    TimeLimit limit = TimeLimit::Whole;
  };
  const Request with_everything{echo.url("/first"), {{"x-first", "1"}, {"authorization", "Bearer k"}, {"accept", "a/b"}},
                                std::string(300 * 1024, 'b')};
  const Request plain{echo.url("/second"), {}};
  const Request other_values{echo.url("/first"), {{"x-first", "2"}, {"authorization", "Bearer j"}, {"accept", "a/b"}}};
  const Request no_answer{silent.url("/never"), {}};
  const Request stream{slow.url("/stream"), {}, "{}", TimeLimit::Gaps};
  const Request refusal{refused, {}};
  struct Case {
    const char* name;
    Request first;
    Request second;
    bool answered;  // the second
  };
  const Case cases[] = {
      {"headers and a large body, then none", with_everything, plain, true},
      {"headers, then the same names with other values", with_everything, other_values, true},
      {"the same headers twice", with_everything, with_everything, true},
      {"a refused connect, then an answer", refusal, plain, true},
      {"a refused connect, then a time limit", refusal, no_answer, false},
      {"a whole-transfer time limit, then a stream paced by gaps", no_answer, stream, true},
      {"a stream, then headers and a body", stream, with_everything, true},
  };
  auto post = [this](const Client& client, const Request& r) {
    return run([&]() -> asio::awaitable<std::expected<std::string, Error>> {
      auto response = co_await client.post(r.url, r.headers, r.body, r.limit);
      if (!response) co_return std::unexpected(response.error());
      co_return co_await response->bytes();
    }());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client used = make_client(with_timeout(limit));
    post(used, c.first);
    const std::string again = outcome_of(post(used, c.second));
    Client fresh = make_client(with_timeout(limit));
    const std::string first_time = outcome_of(post(fresh, c.second));
    EXPECT_EQ(again, first_time);
    EXPECT_EQ(again.starts_with("answered"), c.answered) << again;
  }
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// An upstream that keeps its connections and notes, for each, when it last
// began an answer and when the client closed it.
class KeptUpstream {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    int fd = -1;
    Clock::time_point answered;
    std::optional<Clock::time_point> closed;
  };

  KeptUpstream()
      : server_([this](Socket& s) {
          const std::size_t id = opened(s.native_handle());
          for (;;) {
            if (support::read_request(s).empty()) break;
            const auto now = Clock::now();  // before the client can see the answer
            note([&](Seen& seen) { seen.answered = now; }, id);
            if (!support::write_all(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) break;
          }
          note([](Seen& seen) { seen.closed = Clock::now(); }, id);
        }) {}

  std::string url() const { return server_.url("/kept"); }
  std::size_t accepted() const { return server_.accepted(); }

  // Ends the upstream's side of every connection, one after another.
  void close_all(std::chrono::milliseconds apart) {
    for (std::size_t i = 0; i < seen_now().size(); ++i) {
      {
        // A connection not yet closed still has its socket.
        std::lock_guard lock(mutex_);
        if (!seen_[i].closed) ::shutdown(seen_[i].fd, SHUT_WR);
      }
      std::this_thread::sleep_for(apart);
    }
  }

  // True once the client has closed every connection; waits at most `bound`.
  bool all_closed_within(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      return std::ranges::all_of(seen_, [](const Seen& s) { return s.closed.has_value(); });
    });
  }

  std::vector<Seen> seen_now() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::size_t opened(int fd) {
    std::lock_guard lock(mutex_);
    seen_.push_back(Seen{.fd = fd, .answered = {}, .closed = std::nullopt});
    return seen_.size() - 1;
  }
  template <class F>
  void note(F&& change, std::size_t id) {
    std::lock_guard lock(mutex_);
    change(seen_[id]);
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  RawServer server_;  // last: its scripts stop before the rest goes
};

// Pooled connections leave without any further request: once idle past the
// client's limit, and at once when the upstream closes them. A burst's
// connections still serve the next burst.
TEST_F(ClientTest, PooledConnectionsLeaveWhenIdleTooLongOrClosedByTheUpstream) {
  struct Case {
    const char* name;
    std::chrono::seconds idle_limit;
    bool upstream_closes;
  };
  const Case cases[] = {
      {"idle past the limit", 1s, false},
      // The limit is far beyond the wait: only the upstream's close explains a close.
      {"closed by the upstream", 120s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeptUpstream upstream;
    ClientSettings settings;
    settings.pool_idle_timeout = c.idle_limit;
    Client client = make_client(settings);
    const auto burst = [&](std::size_t size) {
      std::vector<std::future<std::expected<std::string, Error>>> results;
      for (std::size_t i = 0; i < size; ++i)
        results.push_back(asio::co_spawn(worker(), post_and_read(client, upstream.url(), "{}"), asio::use_future));
      for (auto& r : results) {
        auto got = r.get();
        ASSERT_TRUE(got.has_value()) << got.error().debug();
        EXPECT_EQ(*got, "ok");
      }
    };
    burst(12);
    const std::size_t opened = upstream.accepted();
    if (c.upstream_closes) {
      // As many at once as there are pooled connections: each finds one.
      burst(opened);
      EXPECT_EQ(upstream.accepted(), opened) << "the second burst opened connections";
      // Spread over more than a second: curl looks over its pool at most once a second.
      upstream.close_all(150ms);
    }
    if (!upstream.all_closed_within(30s)) {
      ADD_FAILURE() << "pooled connections were left open";
      continue;
    }
    EXPECT_EQ(upstream.accepted(), opened);
    if (!c.upstream_closes) {
      // curl takes the milliseconds of two clock readings apart and drops the
      // rest of the difference, so its idle time can run up to 1 ms ahead.
      for (const auto& seen : upstream.seen_now())
        EXPECT_GE(*seen.closed - seen.answered, c.idle_limit - 1ms);
    }
  }
}

}  // namespace
}  // namespace tarnwick::http

namespace tarnwick::http {
namespace {

// An upstream that answers one request per connection with the connection's
// number, then, once told, writes bytes no request asked for on the kept
// connection, and notes when the client closes it.
class SpeaksOutOfTurn {
 public:
  SpeaksOutOfTurn(std::string stray, bool then_closes)
      : stray_(std::move(stray)), then_closes_(then_closes), server_([this](Socket& s) { serve(s); }) {}

  std::string url() const { return server_.url("/turn"); }
  std::size_t accepted() const { return server_.accepted(); }

  // Lets connection `index` (from 0) speak; true once the client has closed it.
  bool speak_and_see_closed(std::size_t index, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    allowed_ = std::max(allowed_, index + 1);
    changed_.notify_all();
    return changed_.wait_for(lock, bound, [&] { return closed_ > index; });
  }

 private:
  void serve(Socket& s) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex_);
      index = opened_++;
    }
    if (support::read_request(s).empty()) return;
    const std::string body = "answer " + std::to_string(index);
    support::write_all(s, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    {
      std::unique_lock lock(mutex_);
      // Only once the client has read the answer: the stray bytes come apart from it.
      if (!changed_.wait_for(lock, 60s, [&] { return allowed_ > index; })) return;
    }
    support::write_all(s, stray_);
    if (then_closes_) ::shutdown(s.native_handle(), SHUT_WR);
    const bool closed = support::wait_for_close(s);
    std::lock_guard lock(mutex_);
    if (closed) ++closed_;
    changed_.notify_all();
  }

  const std::string stray_;
  const bool then_closes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t opened_ = 0;
  std::size_t allowed_ = 0;
  std::size_t closed_ = 0;
  RawServer server_;  // last: its scripts stop before the rest goes
};

// A pooled connection that speaks while no request is on it is closed at
// once and never used again: each next request gets its own answer over a
// fresh connection, never the bytes that came out of turn.
TEST_F(ClientTest, APooledConnectionThatSpokeOutOfTurnIsClosedAndNotReused) {
  struct Case {
    const char* name;
    std::string stray;
    bool then_closes;
  };
  const Case cases[] = {
      {"a second answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray", false},
      {"a 408 before closing", "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"a few bytes", "\r\n", false},
  };
  constexpr std::size_t kRounds = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpeaksOutOfTurn upstream(c.stray, c.then_closes);
    ClientSettings settings;
    settings.pool_idle_timeout = 120s;  // far beyond the test: only the stray bytes explain a close
    Client client = make_client(settings);
    for (std::size_t i = 0; i < kRounds; ++i) {
      SCOPED_TRACE(i);
      auto got = post_whole(client, upstream.url());
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "answer " + std::to_string(i));
      ASSERT_TRUE(upstream.speak_and_see_closed(i, 30s)) << "the connection that spoke was kept";
    }
    EXPECT_EQ(upstream.accepted(), kRounds);
  }
}

}  // namespace
}  // namespace tarnwick::http
