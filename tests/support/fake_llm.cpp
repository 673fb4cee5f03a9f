/*
 * Runs a scripted HTTP/1.1 server inside the test process. The constructor binds a loopback
 * acceptor on an OS-chosen port and spawns an accept coroutine on an io_context that runs on its
 * own thread. Each connection gets a serve coroutine: it parses requests with Beast, records each
 * one, takes the next queued Reply (or the fallback), and writes it with the requested delays,
 * cuts, holds or idle ends. The test thread and the server thread share only the fields guarded by
 * `mutex`, and waiters block on `changed` until a request, disconnect or idle close is counted.
 */
#include "support/fake_llm.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace tarnwick::support {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// ASCII-only case folding with no locale, so "Content-Type" equals "content-type", while strings
// of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// For 200 this gives "HTTP/1.1 200 OK\r\n". An unlisted code keeps the space before its empty
// reason, as in "HTTP/1.1 599 \r\n".
std::string status_line(unsigned status) {
  auto reason = beast::http::obsolete_reason(beast::http::int_to_status(status));
  // Beast names unknown codes "<unknown-status>"; a real server leaves the reason empty.
  if (reason.starts_with("<")) reason = {};
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// Caller headers go first and in order, then a content-type unless one was given or the status has
// no body (204/304). Framing is chunked for a stream, and otherwise a content-length only for
// final statuses that carry a body. For example, Reply::json(200, "{}") without close yields
// "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n".
std::string head_of(const Reply& reply, bool close) {
  std::string head = status_line(reply.status);
  for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
  if (!has_header(reply.headers, "content-type") && reply.status != 204 && reply.status != 304)
    head += reply.stream ? "content-type: text/event-stream\r\n" : "content-type: application/json\r\n";
  if (reply.stream)
    head += "transfer-encoding: chunked\r\n";
  else if (reply.status != 204 && reply.status != 304 && reply.status >= 200)
    head += fmt::format("content-length: {}\r\n", reply.body.size());
  if (close) head += "connection: close\r\n";
  head += "\r\n";
  return head;
}

// Size in hex, so 26 bytes become "1a\r\n...\r\n". An empty piece writes "0\r\n\r\n", which a
// client reads as the end of the body.
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

}  // namespace

// Leaves headers empty, so head_of adds "application/json".
Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Sets the content-type header itself, so head_of adds none.
Reply Reply::text(unsigned status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::events(std::vector<Piece> pieces, unsigned status) {
  Reply r;
  r.status = status;
  r.stream = std::move(pieces);
  return r;
}

Reply Reply::silent() {
  Reply r;
  r.never_answer = true;
  return r;
}

// Returns the first match, so a repeated header shows only its earliest value.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

std::size_t ReceivedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Only `take`, count_disconnect and ended_when_idle notify `changed`, and they cover the received
// requests, disconnects and idle closes that the waiting methods watch.
struct FakeLlmServer::Impl {
  // Shared with the test thread; everything below `ioc` lives on the server thread.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<Reply> queue;
  Reply fallback = Reply::json(200, chat_completion_body("OK"));
  std::vector<ReceivedRequest> received;
  std::size_t connections = 0;
  std::size_t disconnects = 0;
  std::size_t pieces_written = 0;
  std::optional<std::chrono::milliseconds> idle_end;
  std::size_t idle_ends_closed = 0;

  // Destroyed before the shared state above: that destroys the pending
  // coroutines and closes their sockets.
  asio::io_context ioc;
  std::uint16_t port = 0;
  std::thread thread;

  // Records before choosing a reply and notifies under the lock, so wait_for_request wakes even
  // when the reply is a hold. Queued replies are used once in FIFO order, while the fallback is
  // copied and serves every later request.
  Reply take(ReceivedRequest request) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(request));
    changed.notify_all();
    if (queue.empty()) return fallback;
    Reply r = std::move(queue.front());
    queue.pop_front();
    return r;
  }

  // Waits until `*counter` reaches `count`; false (and a test failure) after `timeout`.
  bool wait_for_count(std::size_t Impl::*counter, std::size_t count, std::chrono::milliseconds timeout,
                      std::string_view what) {
    std::unique_lock lock(mutex);
    // The pointer-to-member lets one wait serve both `disconnects` and `idle_ends_closed`. The
    // predicate is checked before sleeping, so a count already reached returns at once.
    if (!changed.wait_for(lock, timeout, [&] { return this->*counter >= count; })) {
      ADD_FAILURE() << "fake server: " << this->*counter << " " << what << ", waited for " << count;
      return false;
    }
    return true;
  }

  void count_disconnect() {
    std::lock_guard lock(mutex);
    ++disconnects;
    changed.notify_all();
  }

  // Counts the connection before its serve coroutine starts, and each connection runs detached and
  // on its own. Any accept error ends the loop, and no further connections are accepted after
  // that.
  asio::awaitable<void> accept_loop(tcp::acceptor acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        ++connections;
      }
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  // Writes `data`; false when the client has gone.
  asio::awaitable<bool> write(tcp::socket& socket, std::string_view data) {
    // async_write completes only when all of `data` is sent or an error occurs, so a false result
    // means the client went away.
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) count_disconnect();
    co_return !ec;
  }

  asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(ioc, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Waits `delay` between stream pieces; false (and a disconnect) as soon as
  // the client closes meanwhile, so a test sees a client leave mid-stream.
  asio::awaitable<bool> pause_watching(tcp::socket& socket, std::chrono::milliseconds delay) {
    using namespace asio::experimental::awaitable_operators;
    // The deadline is fixed once, so that after a false alarm the remaining wait still ends at the
    // original time. Index 0 means the timer finished before the socket became readable.
    if (delay.count() <= 0) co_return true;
    const auto deadline = std::chrono::steady_clock::now() + delay;
    asio::steady_timer timer(ioc, deadline);
    auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0) co_return true;
    char byte;
    // MSG_PEEK leaves the byte in the socket for the next request parse. 0 means the client sent
    // FIN, any error other than EAGAIN means a reset, and EAGAIN means the readiness was spurious.
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      count_disconnect();
      co_return false;
    }
    asio::steady_timer rest(ioc, deadline);  // bytes from the client: not a departure
    co_await rest.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

  // Read under the lock on each pass, since the test thread may set it at any time.
  std::optional<std::chrono::milliseconds> idle_end_now() {
    std::lock_guard lock(mutex);
    return idle_end;
  }

  // True when the client sent nothing for `limit`: the fake's side is then
  // ended and the client's close awaited.
  asio::awaitable<bool> ended_when_idle(tcp::socket& socket, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ioc, limit);
    auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
    // The client sent data or closed first. Serve then goes on to parse, and a close there is the
    // clean end of keep-alive.
    if (outcome.index() == 1) co_return false;
    boost::system::error_code ec;
    // Sends FIN as an idle-limited server would, then discards anything the client sends until its
    // read fails on the client's close.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    for (;;) {
      auto [rec, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      (void)got;
      if (rec) break;
    }
    std::lock_guard lock(mutex);
    ++idle_ends_closed;
    changed.notify_all();
    co_return true;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    // `kept` is false only on the first pass, so the idle end applies only after an answer. A
    // non-empty buffer means a pipelined request is already waiting.
    for (bool kept = false;; kept = true) {
      if (auto limit = idle_end_now(); limit && kept && buffer.size() == 0)
        if (co_await ended_when_idle(socket, *limit)) co_return;
      beast::http::request_parser<beast::http::string_body> parser;
      // Raised above Beast's defaults: bodies up to 2^32 bytes (4 GiB) and headers up to 1 MiB, so
      // large test requests are not rejected.
      parser.body_limit(std::uint64_t{1} << 32);
      parser.header_limit(1 << 20);
      auto [ec, n] = co_await beast::http::async_read_header(socket, buffer, parser,
                                                             asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // A client that closes between requests is the normal end of keep-alive.
        if (ec != beast::http::error::end_of_stream || buffer.size() != 0) count_disconnect();
        co_return;
      }
      auto expect = parser.get()[beast::http::field::expect];
      // A client sending Expect: 100-continue holds its body until this interim reply, so without
      // it async_read would wait for a body that never comes.
      if (iequals(std::string_view(expect.data(), expect.size()), "100-continue"))
        if (!co_await write(socket, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      std::tie(ec, n) = co_await beast::http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        count_disconnect();
        co_return;
      }
      auto& req = parser.get();
      ReceivedRequest record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      // Copied in arrival order with each name in its own case, as ReceivedRequest::header and
      // header_count expect.
      for (const auto& field : req) record.headers.emplace_back(field.name_string(), field.value());
      record.body = req.body();
      bool keep_alive = req.keep_alive();
      Reply reply = take(std::move(record));

      if (reply.never_answer) {
        // Only the client hanging up (or the server stopping) ends the hold.
        char byte;
        // Reads and discards until the read fails, then counts a disconnect. Bytes sent meanwhile
        // do not end the hold.
        for (;;) {
          auto [rec, got] = co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
          (void)got;
          if (rec) {
            count_disconnect();
            co_return;
          }
        }
      }

      // Also closes when the client's request did not allow keep-alive, such as a "Connection:
      // close" header.
      bool close = reply.close || !keep_alive;
      co_await pause(reply.head_delay);
      if (!co_await write(socket, head_of(reply, close))) co_return;

      if (reply.stream) {
        const auto& pieces = *reply.stream;
        // With 5 pieces and cut_after 2, only 2 pieces go out. With cut_after 9, all 5 go out, but
        // the terminating chunk is still skipped.
        std::size_t count = std::min(pieces.size(), reply.cut_after.value_or(pieces.size()));
        for (std::size_t i = 0; i < count; ++i) {
          if (!co_await pause_watching(socket, pieces[i].delay)) co_return;
          if (!co_await write(socket, chunk(pieces[i].data))) co_return;
          // Counted after the write has completed, so the count stalls while the client stops
          // reading and the socket buffers are full.
          std::lock_guard lock(mutex);
          ++pieces_written;
        }
        if (reply.cut_after) break;
        if (!co_await write(socket, "0\r\n\r\n")) co_return;
      } else if (reply.status != 204 && reply.status != 304) {
        std::string_view body = reply.body;
        // With body "hello" and cut_after 2, "he" is written while content-length still announces
        // 5.
        if (reply.cut_after) body = body.substr(0, std::min(*reply.cut_after, body.size()));
        if (!co_await write(socket, body)) co_return;
        if (reply.cut_after) break;
      }
      if (close) break;
    }
    // Errors are ignored because the client may already have closed its end.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Port 0 lets the OS choose a port. The port is read before the thread starts, so port() needs no
// lock. The accept coroutine is spawned before run(), which gives the io_context work so run()
// does not return at once.
FakeLlmServer::FakeLlmServer() : impl_(std::make_unique<Impl>()) {
  tcp::acceptor acceptor(impl_->ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  impl_->port = acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(std::move(acceptor)), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeLlmServer::~FakeLlmServer() {
  // stop() makes run() return without resuming the pending coroutines; join then waits for the
  // server thread to finish.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeLlmServer::port() const { return impl_->port; }

std::string FakeLlmServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, path);
}

void FakeLlmServer::push(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queue.push_back(std::move(reply));
}

void FakeLlmServer::set_default(Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

// Returns a copy taken under the lock, so later requests do not change it.
std::vector<ReceivedRequest> FakeLlmServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

std::size_t FakeLlmServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received.size();
}

// The index counts from 0. The request is copied out under the lock, so the caller holds no
// reference into the shared vector.
std::optional<ReceivedRequest> FakeLlmServer::wait_for_request(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->received.size() > index; })) {
    ADD_FAILURE() << "fake server: request #" << index << " did not arrive; " << impl_->received.size()
                  << " arrived";
    return std::nullopt;
  }
  return impl_->received[index];
}

std::size_t FakeLlmServer::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t FakeLlmServer::pieces_written() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pieces_written;
}

std::size_t FakeLlmServer::disconnect_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->disconnects;
}

bool FakeLlmServer::wait_for_disconnects(std::size_t count, std::chrono::milliseconds timeout) {
  return impl_->wait_for_count(&Impl::disconnects, count, timeout, "client disconnects seen");
}

// serve reads the limit at the top of each pass, so connections already open also follow it from
// their next wait.
void FakeLlmServer::end_idle_connections_after(std::chrono::milliseconds after) {
  std::lock_guard lock(impl_->mutex);
  impl_->idle_end = after;
}

std::size_t FakeLlmServer::idle_ends_closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->idle_ends_closed;
}

bool FakeLlmServer::wait_for_idle_ends_closed(std::size_t count, std::chrono::milliseconds timeout) {
  return impl_->wait_for_count(&Impl::idle_ends_closed, count, timeout, "ended idle connections closed by the client");
}

namespace {

// write_string supplies the surrounding quotes and escapes, which is why the templates below put
// `{}` where a string goes without quotes of their own.
std::string quoted(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

}  // namespace

// Doubled braces are literal braces in fmt. total_tokens is computed as the sum, so the defaults 3
// and 5 give 8.
std::string chat_completion_body(std::string_view content, std::string_view model, std::uint32_t prompt_tokens,
                                 std::uint32_t completion_tokens) {
  return fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion","created":1700000000,"model":{},)"
      R"("choices":[{{"index":0,"message":{{"role":"assistant","content":{}}},"finish_reason":"stop"}}],)"
      R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      quoted(model), quoted(content), prompt_tokens, completion_tokens, prompt_tokens + completion_tokens);
}

std::string sse_event(std::string_view payload) { return fmt::format("data: {}\n\n", payload); }

// finish_reason is null, as in a chunk before the last one.
std::string sse_chunk(std::string_view content, std::string_view model) {
  return sse_event(fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":{},)"
      R"("choices":[{{"index":0,"delta":{{"content":{}}},"finish_reason":null}}]}})",
      quoted(model), quoted(content)));
}

// choices is empty and usage carries the counts, with total_tokens as their sum.
std::string sse_usage_chunk(std::uint32_t prompt_tokens, std::uint32_t completion_tokens, std::string_view model) {
  return sse_event(fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":{},"choices":[],)"
      R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
      quoted(model), prompt_tokens, completion_tokens, prompt_tokens + completion_tokens));
}

std::string sse_done() { return "data: [DONE]\n\n"; }

}  // namespace tarnwick::support
