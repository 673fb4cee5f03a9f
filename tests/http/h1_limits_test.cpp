// HTTP/1.1 framing, bounds and client deadlines, with hand-written bytes on
// real loopback sockets.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/limits.hpp"
#include "http/server.hpp"
#include "http/test_server.hpp"
#include "support/eventually.hpp"
#include "support/http_test_client.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::guard;
using test::Signal;
using test::TestServer;

constexpr std::string_view bad_request = "HTTP/1.1 400 Bad Request\r\n";
constexpr std::string_view chunked_head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

Response text_answer(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// What the handler saw of the body, for the tests that ask.
struct BodySeen {
  std::shared_ptr<Signal> failed = std::make_shared<Signal>();
  std::shared_ptr<BodyError::Kind> kind = std::make_shared<BodyError::Kind>(BodyError::Kind::TooLarge);
  std::shared_ptr<std::string> message = std::make_shared<std::string>();
};

// Echoes the body; a failed read answers 500, which the server may replace.
Handler echo_handler(BodySeen seen = {}) {
  return [seen](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body(1024 * 1024);
    if (!body) {
      *seen.kind = body.error().kind;
      *seen.message = body.error().message;
      seen.failed->set();
      co_return text_answer(500, body.error().message);
    }
    co_return text_answer(200, *body);
  };
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends `bytes`, then reads until the server closes.
struct Exchange {
  std::string received;
  bool closed = false;
};

Exchange until_closed(const TestServer& server, std::string_view bytes) {
  support::RawSocket socket(server.port());
  socket.send(bytes);
  socket.read_until_close(guard);
  return {socket.received(), socket.peer_closed()};
}

TEST(Http1Framing, AmbiguousOrBrokenFramingIsRefusedAndClosed) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  TestServer server([handled](Request& request) -> asio::awaitable<Response> {
    ++*handled;
    auto body = co_await request.read_body(1024);
    co_return text_answer(200, body ? *body : "unreadable");
  });
  struct Case {
    std::string name, bytes;
    bool reaches_handler;  // the head is fine, the body's framing is not
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"chunked twice in one field", post + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"chunked in two fields", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"coding without chunked", post + "Transfer-Encoding: gzip\r\n\r\nabc", false},
      {"chunked with a length", post + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false},
      {"length with chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false},
      {"other coding with a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", false},
      {"bare LF after the size", std::string(chunked_head) + "3\nabc\r\n0\r\n\r\n", true},
      {"bare LF after the data", std::string(chunked_head) + "3\r\nabc\n0\r\n\r\n", true},
      {"bare LF after the last chunk", std::string(chunked_head) + "3\r\nabc\r\n0\n\r\n", true},
      {"bare LF in the trailer", std::string(chunked_head) + "0\r\nX-T: 1\n\r\n", true},
      {"data longer than its size", std::string(chunked_head) + "3\r\nabcd\r\n0\r\n\r\n", true},
      {"size that is no number", std::string(chunked_head) + "x3\r\nabc\r\n0\r\n\r\n", true},
      {"size past 64 bits", std::string(chunked_head) + "10000000000000000\r\nabc\r\n", true},
      {"trailer line without a name", std::string(chunked_head) + "0\r\nno colon\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = *handled;
    Exchange result = until_closed(server, c.bytes);
    EXPECT_TRUE(result.received.starts_with(bad_request)) << result.received;
    EXPECT_NE(result.received.find("connection: close\r\n"), std::string::npos) << result.received;
    EXPECT_TRUE(result.closed);
    EXPECT_EQ(*handled - before, c.reaches_handler ? 1 : 0);
  }
}

TEST(Http1Framing, WellFormedChunkedBodiesAreRead) {
  TestServer server(echo_handler());
  struct Case {
    std::string name, head, chunks;
  };
  const std::string extension(limits::max_chunk_line_bytes - 2, 'e');
  const std::string trailer_value(limits::max_trailer_bytes - std::string_view("X: \r\n\r\n").size(), 't');
  const Case cases[] = {
      {"plain", std::string(chunked_head), "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
      {"coding in capitals", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       "6\r\nabcdef\r\n0\r\n\r\n"},
      {"extensions", std::string(chunked_head), "3;a=b;c\r\nabc\r\n3 ; q=\"x\"\r\ndef\r\n0;end\r\n\r\n"},
      {"leading zeros", std::string(chunked_head), "0003\r\nabc\r\n003\r\ndef\r\n000\r\n\r\n"},
      {"trailer fields", std::string(chunked_head), "6\r\nabcdef\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
      {"size line at its bound", std::string(chunked_head), "6;" + extension + "\r\nabcdef\r\n0\r\n\r\n"},
      {"trailer at its bound", std::string(chunked_head), "6\r\nabcdef\r\n0\r\nX: " + trailer_value + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawSocket socket(server.port());
    // Sent twice on one connection: the first body ends exactly where it should.
    socket.send(c.head + c.chunks + c.head + c.chunks);
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabcdef";
    EXPECT_EQ(socket.read_until(answer + answer, guard), answer + answer);
  }
}

// Lines that never end are refused once past their bound, not read to the end.
TEST(Http1Framing, EndlessLinesAreRefusedAtTheirBound) {
  TestServer server(echo_handler());
  struct Case {
    std::string name, bytes, answer_start;
  };
  const std::string past_line(4 * limits::max_chunk_line_bytes, 'e');
  const std::string past_trailer(4 * limits::max_trailer_bytes, 't');
  std::string many_trailer_lines;
  while (many_trailer_lines.size() < 2 * limits::max_trailer_bytes) many_trailer_lines += "X-Field: value\r\n";
  const Case cases[] = {
      {"chunk extension", "3;" + past_line, std::string(bad_request)},
      {"chunk size line one over", "3;" + std::string(limits::max_chunk_line_bytes - 1, 'e') + "\r\nabc\r\n0\r\n\r\n",
       std::string(bad_request)},
      {"leading zeros", std::string(4 * limits::max_chunk_line_bytes, '0'), std::string(bad_request)},
      {"one trailer line", "0\r\nX-Long: " + past_trailer, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"many trailer lines", "0\r\n" + many_trailer_lines, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange result = until_closed(server, std::string(chunked_head) + c.bytes);
    EXPECT_TRUE(result.received.starts_with(c.answer_start)) << result.received.substr(0, 200);
    EXPECT_TRUE(result.closed);
  }
}

// A head of exactly `size` bytes (request line and the empty last line
// included) made of small fields, as a client that sends thousands would.
std::string head_of_small_fields(std::size_t size) {
  std::string head = "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  constexpr std::size_t field = std::string_view("x-00000: ab\r\n").size();
  constexpr std::size_t pad_field = std::string_view("x-pad: \r\n").size();
  for (int i = 0; head.size() + field + pad_field + 1 + 2 <= size; ++i) head += fmt::format("x-{:05}: ab\r\n", i);
  head += "x-pad: " + std::string(size - head.size() - pad_field - 2, 'p') + "\r\n\r\n";
  return head;
}

// The bound is on the head as a whole, however its bytes are cut into writes.
TEST(Http1Framing, HeadBoundHoldsWhateverTheWrites) {
  TestServer server(echo_handler());
  const std::size_t bound = limits::max_header_bytes;
  constexpr std::string_view too_large = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
  constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t write;  // bytes per write; 0: all in one
    std::string_view answer_start;
  };
  const Case cases[] = {
      {"16,000 fields in one write", 208'000, 0, too_large},
      {"16,000 fields in 1 KB writes", 208'000, 1024, too_large},
      {"at the bound in one write", bound, 0, ok},
      {"at the bound in 1 KB writes", bound, 1024, ok},
      {"one over in one write", bound + 1, 0, too_large},
      {"one over in 1 KB writes", bound + 1, 1024, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string head = head_of_small_fields(c.size);
    ASSERT_EQ(head.size(), c.size);
    support::RawSocket socket(server.port());
    const std::size_t write = c.write == 0 ? head.size() : c.write;
    for (std::size_t at = 0; at < head.size() && socket.send(std::string_view(head).substr(at, write)); at += write) {
    }
    const std::string& received = socket.read_until_close(guard);
    EXPECT_TRUE(received.starts_with(c.answer_start)) << received.substr(0, 200);
    EXPECT_TRUE(socket.peer_closed());
  }
}

TEST(Http1Deadlines, SlowHeadIsClosedAtItsDeadline) {
  ServerOptions options;
  options.head_timeout = 300ms;
  TestServer server(echo_handler(), options);
  support::RawSocket socket(server.port());
  const auto start = std::chrono::steady_clock::now();
  socket.send("GET / HTTP/1.1\r\n");
  // A line every 50 ms: each gap is short, the head as a whole is not.
  for (int line = 0; line < 40 && !socket.peer_closed(); ++line) {
    socket.send(fmt::format("X-Line-{}: {}\r\n", line, line));
    socket.read_some(50ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(socket.peer_closed()) << "the head was never cut";
  EXPECT_EQ(socket.received(), "");
  EXPECT_GE(elapsed, options.head_timeout);
}

TEST(Http1Deadlines, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options;
  options.idle_timeout = 200ms;
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return text_answer(200, "hi"); }, options);
  support::RawSocket socket(server.port());
  socket.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi";
  ASSERT_EQ(socket.read_until(answer, guard), answer);
  const auto answered = std::chrono::steady_clock::now();
  socket.read_until_close(guard);
  EXPECT_TRUE(socket.peer_closed());
  EXPECT_EQ(socket.received(), answer);
  EXPECT_GE(std::chrono::steady_clock::now() - answered, options.idle_timeout / 2);
}

TEST(Http1Deadlines, StalledBodyFailsTheRead) {
  ServerOptions options;
  options.body_gap_timeout = 200ms;
  BodySeen seen;
  TestServer server(echo_handler(seen), options);
  support::RawSocket socket(server.port());
  socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  ASSERT_TRUE(seen.failed->wait());
  EXPECT_EQ(*seen.kind, BodyError::Kind::Io);
  socket.read_until_close(guard);
  EXPECT_TRUE(socket.peer_closed());
}

TEST(Http1Deadlines, TricklingBodyIsReadWhileEachGapIsShort) {
  ServerOptions options;
  options.body_gap_timeout = 200ms;
  TestServer server(echo_handler(), options);
  support::RawSocket socket(server.port());
  socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n");
  // Longer than the gap in all, never a gap that long.
  for (char c : std::string_view("abcdef")) {
    socket.read_some(60ms);
    socket.send(std::string(1, c));
  }
  const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\nabcdef";
  EXPECT_EQ(socket.read_until(answer, guard), answer);
}

// An endless stream of large pieces, as an upstream that never stops.
class EndlessSource final : public BodySource {
 public:
  explicit EndlessSource(std::shared_ptr<Signal> destroyed) : destroyed_(std::move(destroyed)) {}
  ~EndlessSource() override { destroyed_->set(); }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_return std::string(64 * 1024, 'x');
  }

 private:
  std::shared_ptr<Signal> destroyed_;
};

TEST(Http1Deadlines, ClientThatStopsReadingIsDropped) {
  ServerOptions options;
  options.write_gap_timeout = 200ms;
  auto destroyed = std::make_shared<Signal>();
  TestServer server(
      [destroyed](Request&) -> asio::awaitable<Response> {
        Response response;
        response.body = std::make_unique<EndlessSource>(destroyed);
        co_return response;
      },
      options);
  support::RawSocket socket(server.port());
  socket.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // Nothing is read until the server has given up.
  EXPECT_TRUE(destroyed->wait());
  socket.read_until_close(guard);
  EXPECT_TRUE(socket.peer_closed());
}

// A source that is silent longer than every client deadline between pieces.
class SilentSource final : public BodySource {
 public:
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    if (pieces_ == 2) co_return std::nullopt;
    co_await sleep_for(250ms);
    co_return std::string(1, static_cast<char>('a' + pieces_++));
  }

 private:
  int pieces_ = 0;
};

TEST(Http1Deadlines, WaitingOnTheHandlerIsNotClientTime) {
  ServerOptions options;
  options.head_timeout = options.idle_timeout = options.body_gap_timeout = options.write_gap_timeout = 100ms;
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/silent-stream") {
          Response response;
          response.body = std::make_unique<SilentSource>();
          co_return response;
        }
        co_await sleep_for(250ms);
        co_return text_answer(200, "slow");
      },
      options);
  support::RawSocket socket(server.port());
  socket.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /silent-stream HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answers =
      "HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\nslow"
      "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n\r\n";
  EXPECT_EQ(socket.read_until(answers, guard), answers);
}

// The records of the bounds that passed, in order.
std::vector<std::string> passed_bounds(const support::LogCapture& logs) {
  std::vector<std::string> passed;
  for (auto& message : logs.messages(log::Level::Debug, "tarnwick::http"))
    if (message.starts_with("client deadline passed")) passed.push_back(std::move(message));
  return passed;
}

std::string passed_record(std::string_view bound) {
  return fmt::format("client deadline passed ({}), closing the connection", bound);
}

// The bound under test is short, the others keep their 30 s and more: far
// above the generous margin for a loaded machine, so that a bound closing
// with another's time, or late by a whole bound, shows.
constexpr std::chrono::milliseconds bound_time{600};
constexpr std::chrono::seconds late_margin{10};

// Each bound, alone shortened, closes its connection no sooner than its time
// from the client's first byte, soon after it, and its record names it.
TEST(Http1Deadlines, EachBoundClosesAtItsTimeAndIsNamed) {
  support::LogCapture logs("debug");
  struct Case {
    std::string name;
    std::chrono::milliseconds ServerOptions::*bound;
    std::string_view named;
    std::string request;
    bool trickle;     // a body byte every few milliseconds, until the bound passes
    bool reads;       // the client takes the answer bytes
    std::string_view body_error;  // what the handler's read of the body saw
  };
  const std::string post = "POST /echo HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"head", &ServerOptions::head_timeout, "head", "GET / HTTP/1.1\r\nHost: x\r\n", false, true, ""},
      {"keep-alive", &ServerOptions::idle_timeout, "idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true, ""},
      {"body gap", &ServerOptions::body_gap_timeout, "body gap", post + "Content-Length: 10\r\n\r\nabc", false,
       true, "the client sent nothing for too long"},
      {"whole body", &ServerOptions::body_timeout, "whole body", post + "Content-Length: 100000\r\n\r\n", true,
       true, "the request body took too long"},
      {"write gap", &ServerOptions::write_gap_timeout, "write gap", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.*c.bound = bound_time;
    BodySeen seen;
    auto destroyed = std::make_shared<Signal>();
    TestServer server(
        [echo = echo_handler(seen), destroyed](Request& request) -> asio::awaitable<Response> {
          if (request.path() != "/stream") co_return co_await echo(request);
          Response response;
          response.body = std::make_unique<EndlessSource>(destroyed);
          co_return response;
        },
        options);
    logs.clear();
    support::RawSocket socket(server.port());
    const auto start = std::chrono::steady_clock::now();
    socket.send(c.request);
    const auto end = start + test::guard;
    while (passed_bounds(logs).empty() && std::chrono::steady_clock::now() < end) {
      if (c.trickle) socket.send("b");
      if (c.reads) {
        socket.read_some(20ms);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(passed_bounds(logs), std::vector<std::string>{passed_record(c.named)});
    EXPECT_GE(elapsed, bound_time);
    EXPECT_LT(elapsed, bound_time + late_margin);
    socket.read_until_close(guard);
    EXPECT_TRUE(socket.peer_closed());
    if (!c.body_error.empty()) {
      ASSERT_TRUE(seen.failed->wait());
      EXPECT_EQ(*seen.message, c.body_error);
    }
    if (!c.reads) {
      EXPECT_TRUE(destroyed->wait());
    }
  }
}

// The keep-alive bound ends with the next request's first byte: a head
// started then runs on its own bound, however short the keep-alive one.
TEST(Http1Deadlines, NextHeadRunsOnItsOwnBound) {
  support::LogCapture logs("debug");
  ServerOptions options;
  options.idle_timeout = 1s;  // time enough to start the next head on a loaded machine
  options.head_timeout = 2500ms;
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return text_answer(200, "hi"); }, options);
  support::RawSocket socket(server.port());
  socket.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nhi";
  ASSERT_EQ(socket.read_until(answer, guard), answer);
  const auto head_started = std::chrono::steady_clock::now();
  socket.send("GET /next HTTP/1.1\r\n");
  socket.read_until_close(guard);
  const auto elapsed = std::chrono::steady_clock::now() - head_started;
  EXPECT_TRUE(socket.peer_closed());
  EXPECT_EQ(socket.received(), answer);
  EXPECT_TRUE(test::eventually([&] { return !passed_bounds(logs).empty(); }));
  EXPECT_EQ(passed_bounds(logs), std::vector<std::string>{passed_record("head")});
  EXPECT_GE(elapsed, options.head_timeout);
  EXPECT_LT(elapsed, options.head_timeout + late_margin);
}

// Bytes that could still begin the HTTP/2 preface are held until the
// protocol is known; the head's time runs from the first of them all the same.
TEST(Http1Deadlines, HeadTimeRunsFromItsFirstByteBeforeTheProtocolIsKnown) {
  support::LogCapture logs("debug");
  ServerOptions options;
  options.head_timeout = 4s;
  // A head restarted then would close at hold + head_timeout; the wait
  // before the protocol is known ends at head_timeout.
  constexpr auto hold = 2s;
  TestServer server(echo_handler(), options);
  support::RawSocket socket(server.port());
  const auto start = std::chrono::steady_clock::now();
  socket.send("P");
  socket.read_some(hold);
  socket.send("OST /echo HTTP/1.1\r\nHost: x\r\n");
  socket.read_until_close(guard);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(socket.peer_closed());
  EXPECT_EQ(socket.received(), "");
  EXPECT_TRUE(test::eventually([&] { return !passed_bounds(logs).empty(); }));
  EXPECT_EQ(passed_bounds(logs), std::vector<std::string>{passed_record("head")});
  EXPECT_GE(elapsed, options.head_timeout);
  EXPECT_LT(elapsed, hold + options.head_timeout);
}

TEST(Http1Cancel, ClientLeavingAfterItsBodyCancelsTheHandler) {
  auto started = std::make_shared<Signal>();
  auto cancelled = std::make_shared<Signal>();
  TestServer server([started, cancelled](Request& request) -> asio::awaitable<Response> {
    auto body = co_await request.read_body(1024);
    started->set();
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) cancelled->set();
    co_return text_answer(500, "not cancelled");
  });
  support::RawSocket socket(server.port());
  socket.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_TRUE(started->wait());
  socket.close(true);
  EXPECT_TRUE(cancelled->wait());
}

bool eventually(const std::function<bool()>& done) { return support::eventually(done, guard); }

// Connections that each hold a body open fill the budget and no more: a body
// past it is dropped as it comes and answered 503 on a connection that goes
// on, and the held ones fail at the whole-body time limit, however they trickle.
TEST(Http1Bodies, BodiesPastTheBudgetGet503AndHeldOnesEndAtTheBodyLimit) {
  const test::HeldBodies held_bodies;
  const ServerOptions options = held_bodies.options();
  const auto& budget = held_bodies.budget;
  constexpr std::size_t budget_bytes = test::HeldBodies::budget_bytes;
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        if (request.method() == "GET") co_return text_answer(200, "alive");
        auto body = co_await request.read_body(4 * 1024 * 1024);
        co_return text_answer(body ? 200 : 500, body ? std::to_string(body->size()) : body.error().message);
      },
      options);

  // A buffer grows to less than twice its bytes: once a holder shows in the
  // budget it has less than its size still to grow, and a new one takes less
  // than twice its size, so holders of a quarter of the post go one by one
  // into any room the post would fit in, until it cannot; the rest race for
  // what is left.
  constexpr std::size_t post_bytes = 102400;
  constexpr std::size_t held_bytes = post_bytes / 4;
  const std::string held_head = "POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n";
  std::vector<std::unique_ptr<support::RawSocket>> holders;
  auto hold = [&] {
    holders.push_back(std::make_unique<support::RawSocket>(server.port()));
    holders.back()->send(held_head + std::string(held_bytes, 'h'));
  };
  while (budget->held() + post_bytes <= budget_bytes) {
    const std::size_t before = budget->held();
    hold();
    ASSERT_TRUE(eventually([&] { return budget->held() >= before + held_bytes; })) << budget->held();
  }
  while (holders.size() < 8) hold();
  const auto filled_at = std::chrono::steady_clock::now();

  const std::string post = "POST /new HTTP/1.1\r\nHost: x\r\nContent-Length: 102400\r\n\r\n" + std::string(post_bytes, 'n');
  const std::string get = "GET /alive HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string refused = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n";
  const std::string alive = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nalive";
  {
    support::RawSocket client(server.port());
    client.send(post + get);
    EXPECT_EQ(client.read_until(refused + alive, guard), refused + alive);
    EXPECT_FALSE(client.peer_closed());
  }

  // A few bytes now and then do not keep a body past its limit.
  for (auto& holder : holders) holder->send("hh");
  for (auto& holder : holders) {
    holder->read_until_close(guard);
    EXPECT_TRUE(holder->peer_closed());
  }
  EXPECT_GE(std::chrono::steady_clock::now() - filled_at, options.body_timeout / 2);
  EXPECT_TRUE(eventually([&] { return budget->held() == 0; })) << budget->held();

  support::RawSocket client(server.port());
  client.send(post);
  const std::string served = "HTTP/1.1 200 OK\r\ncontent-length: 6\r\n\r\n102400";
  EXPECT_EQ(client.read_until(served, guard), served);
}

}  // namespace
}  // namespace tarnwick::http
