// HTTP/1.1 side of the server: one coroutine per connection, requests one
// after another (keep-alive), bodies read on demand through the parser.
#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/server_detail.hpp"
#include "log/log.hpp"

namespace tarnwick::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// A body the handler left unread is read and dropped up to this size so the
// connection stays usable; beyond it the connection is closed instead.
constexpr std::size_t drain_limit = 64 * 1024;
constexpr std::size_t read_piece = 64 * 1024;
// After the last answer on a connection, what the client still sends is read
// and dropped for a while, so that closing does not reset the answer away.
constexpr std::size_t linger_limit = 1024 * 1024;
constexpr std::chrono::seconds linger_time{2};

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";

enum class BodyState : std::uint8_t {
  Unread,     // bytes of it may still be on the wire
  Done,       // fully read (or there was none)
  Abandoned,  // reading stopped part-way: the connection cannot be reused
};

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

class H1Connection;

class H1Request final : public Request {
 public:
  explicit H1Request(H1Connection& connection) : connection_(connection) {}

  Protocol protocol() const override { return Protocol::Http1; }
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  const Headers& headers() const override { return headers_; }
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) override;

  std::string method_;
  std::string target_;
  Headers headers_;

 private:
  H1Connection& connection_;
};

class H1Connection {
 public:
  H1Connection(tcp::socket socket, std::string_view initial, std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)), body_done_(socket_.get_executor()) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
    head_.reserve(512);
  }

  asio::awaitable<void> run();
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);

 private:
  asio::awaitable<bool> exchange(Request& request, bool head_request);
  asio::awaitable<void> watch_peer();
  asio::awaitable<bool> write_response(Response& response, bool head_request);
  asio::awaitable<bool> write_stream(BodySource& source, bool chunked);
  asio::awaitable<bool> drain();
  asio::awaitable<void> reject(unsigned status, std::string_view reason);
  asio::awaitable<void> linger_close();
  asio::awaitable<void> discard_input();
  void begin_head(unsigned status);
  void start_request(H1Request& request);

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerShared> shared_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  BodyState body_ = BodyState::Done;
  bool body_read_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  // Expires never; cancelling it tells the watcher that the body has been read.
  asio::steady_timer body_done_;
  std::string head_;
};

asio::awaitable<std::expected<std::string, BodyError>> H1Request::read_body(std::size_t limit) {
  return connection_.read_body(limit);
}

void H1Connection::start_request(H1Request& request) {
  auto& message = parser_->get();
  request.method_ = message.method_string();
  request.target_ = message.target();
  for (const auto& field : message) request.headers_.append(std::string(field.name_string()), std::string(field.value()));
  http10_ = message.version() < 11;
  // HTTP/1.0 clients get one answer per connection.
  keep_alive_ = parser_->keep_alive() && !http10_;
  expect_continue_ = !http10_ && iequals(message[bhttp::field::expect], "100-continue");
  continue_sent_ = false;
  body_ = parser_->is_done() ? BodyState::Done : BodyState::Unread;
  body_read_ = false;
  body_done_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<void> H1Connection::run() {
  const auto header_limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(shared_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
  for (;;) {
    parser_.emplace();
    parser_->header_limit(header_limit);
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await bhttp::async_read_header(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await reject(431, "Request Header Fields Too Large");
      } else if (ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && is_parse_error(ec)) {
        TW_LOG(log::Level::Debug, kTarget, "bad request: {}", ec.message());
        co_await reject(400, "Bad Request");
      }
      co_return;
    }
    H1Request request(*this);
    start_request(request);
    bool head_request = parser_->get().method() == bhttp::verb::head;

    auto outcome = co_await (exchange(request, head_request) || watch_peer());
    if (outcome.index() == 1) {
      TW_LOG(log::Level::Debug, kTarget, "client went away during the answer");
      co_return;
    }
    if (!std::get<0>(outcome)) co_return;
    if (body_ != BodyState::Done && !co_await drain()) keep_alive_ = false;
    if (!keep_alive_) {
      co_await linger_close();
      co_return;
    }
  }
  co_return;
}

asio::awaitable<bool> H1Connection::exchange(Request& request, bool head_request) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  Response response = co_await call_handler(*shared_, request);
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  co_return co_await write_response(response, head_request);
}

// Ends (and so cancels the exchange) only when the client closes or resets the
// connection. It looks only once the body is read: before that, the bytes
// waiting are the body. Bytes beyond the body (a pipelined request) hide a
// later close, so from then on it waits for the exchange to end.
asio::awaitable<void> H1Connection::watch_peer() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&] { return state.cancelled() != asio::cancellation_type::none; };
  if (body_ != BodyState::Done) {
    co_await body_done_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled() || body_ != BodyState::Done) {
      co_await wait_until_cancelled();
      co_return;
    }
  }
  if (buffer_.size() == 0) {
    for (;;) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (cancelled()) co_return;
      if (ec) co_return;
      char byte;
      ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) co_return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
      if (n > 0) break;
    }
  }
  co_await wait_until_cancelled();
  co_return;
}

asio::awaitable<std::expected<std::string, BodyError>> H1Connection::read_body(std::size_t limit) {
  if (body_read_) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body was already read"});
  if (body_ == BodyState::Abandoned) {
    co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body could not be read"});
  }
  body_read_ = true;
  if (body_ == BodyState::Done) co_return std::string();

  auto too_large = [&] {
    body_ = BodyState::Abandoned;
    keep_alive_ = false;
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, fmt::format("request body over {} bytes", limit)});
  };
  auto content_length = parser_->content_length();
  if (content_length && *content_length > limit) co_return too_large();

  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(continue_line), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      body_ = BodyState::Abandoned;
      keep_alive_ = false;
      co_return std::unexpected(BodyError{BodyError::Kind::Io, ec.message()});
    }
  }

  std::string body;
  if (content_length) body.reserve(static_cast<std::size_t>(*content_length));
  while (!parser_->is_done()) {
    // Room for one byte past the limit, so that an oversized body shows at once.
    std::size_t left = limit - std::min(limit, body.size());
    std::size_t room = left >= read_piece ? read_piece : left + 1;
    // A declared length needs no more room than what is still to come: a
    // small body must not cost a whole read piece per waiting connection.
    if (content_length) {
      const auto missing = *content_length - std::min<std::uint64_t>(*content_length, body.size());
      room = std::min<std::size_t>(room, std::max<std::uint64_t>(missing, 1));
    }
    std::size_t old = body.size();
    body.resize(old + room);
    auto& piece = parser_->get().body();
    piece.data = body.data() + old;
    piece.size = room;
    piece.more = true;
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    body.resize(old + room - piece.size);
    if (ec && ec != bhttp::error::need_buffer) {
      body_ = BodyState::Abandoned;
      keep_alive_ = false;
      co_return std::unexpected(BodyError{BodyError::Kind::Io, ec.message()});
    }
    if (body.size() > limit) co_return too_large();
  }
  body_ = BodyState::Done;
  body_done_.cancel();
  co_return body;
}

asio::awaitable<bool> H1Connection::drain() {
  if (body_ == BodyState::Abandoned || (expect_continue_ && !continue_sent_)) co_return false;
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!parser_->is_done()) {
    auto& piece = parser_->get().body();
    piece.data = scratch.data();
    piece.size = scratch.size();
    piece.more = true;
    auto [ec, n] = co_await bhttp::async_read(socket_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    if (ec && ec != bhttp::error::need_buffer) co_return false;
    total += scratch.size() - piece.size;
    if (total > drain_limit) co_return false;
  }
  body_ = BodyState::Done;
  co_return true;
}

void H1Connection::begin_head(unsigned status) {
  auto known = bhttp::int_to_status(status);
  std::string_view reason;
  if (known != bhttp::status::unknown) reason = bhttp::obsolete_reason(known);
  head_.clear();
  fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {} {}\r\n", status, reason);
}

asio::awaitable<bool> H1Connection::write_response(Response& response, bool head_request) {
  const unsigned status = sendable_status(response);
  // A body still on the wire that is too big to drop means this is the last answer.
  if (body_ == BodyState::Unread) {
    auto content_length = parser_->content_length();
    if ((expect_continue_ && !continue_sent_) || (content_length && *content_length > drain_limit)) keep_alive_ = false;
  } else if (body_ == BodyState::Abandoned) {
    keep_alive_ = false;
  }

  begin_head(status);
  for (const auto& header : response.headers) {
    if (!sendable_header(header)) {
      TW_LOG(log::Level::Debug, kTarget, "answer header {:?} dropped: not valid on the wire", header.name);
      continue;
    }
    // Framing is the server's.
    if (iequals(header.name, "content-length") || iequals(header.name, "transfer-encoding")) continue;
    if (iequals(header.name, "connection")) {
      if (header.value.find("close") != std::string::npos) keep_alive_ = false;
      continue;
    }
    head_.append(header.name).append(": ").append(header.value).append(crlf);
  }

  const bool no_body = head_request || bodiless_status(status);
  auto* bytes = std::get_if<std::string>(&response.body);
  const bool chunked = !bytes && !no_body && !http10_;
  // HTTP/1.0 has no chunks: a streamed body ends with the connection.
  if (!bytes && !no_body && http10_) keep_alive_ = false;

  if (bytes && !bodiless_status(status)) fmt::format_to(std::back_inserter(head_), "content-length: {}\r\n", bytes->size());
  if (chunked) head_.append("transfer-encoding: chunked\r\n");
  if (!keep_alive_ && !http10_) head_.append("connection: close\r\n");
  head_.append(crlf);

  std::array<asio::const_buffer, 2> gather{asio::buffer(head_), asio::const_buffer()};
  if (bytes && !no_body) gather[1] = asio::buffer(*bytes);
  auto [ec, n] = co_await asio::async_write(socket_, gather, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  if (bytes || no_body) co_return true;
  co_return co_await write_stream(*std::get<std::unique_ptr<BodySource>>(response.body), chunked);
}

asio::awaitable<bool> H1Connection::write_stream(BodySource& source, bool chunked) {
  std::array<char, 20> size_line;
  for (;;) {
    auto piece = co_await source.next();
    if (!piece) {
      TW_LOG(log::Level::Debug, kTarget, "answer body failed, closing without the last chunk: {}", piece.error());
      co_return false;
    }
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;  // an empty chunk would end the body
    boost::system::error_code ec;
    if (chunked) {
      auto end = fmt::format_to(size_line.data(), "{:x}\r\n", bytes.size());
      std::array<asio::const_buffer, 3> gather{
          asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())), asio::buffer(bytes),
          asio::buffer(crlf)};
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, gather, asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, std::ignore) = co_await asio::async_write(socket_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return false;
  }
  if (!chunked) co_return true;
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(last_chunk), asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> H1Connection::reject(unsigned status, std::string_view reason) {
  head_ = fmt::format("HTTP/1.1 {} {}\r\ncontent-length: 0\r\nconnection: close\r\n\r\n", status, reason);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(head_), asio::as_tuple(asio::use_awaitable));
  if (!ec) co_await linger_close();
  co_return;
}

asio::awaitable<void> H1Connection::discard_input() {
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < linger_limit) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    total += n;
  }
  co_return;
}

asio::awaitable<void> H1Connection::linger_close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket_.get_executor(), linger_time);
  co_await (discard_input() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  socket_.close(ignored);
  co_return;
}

}  // namespace

asio::awaitable<void> serve_h1(tcp::socket socket, std::string_view initial, std::shared_ptr<const ServerShared> shared) {
  H1Connection connection(std::move(socket), initial, std::move(shared));
  co_await connection.run();
  co_return;
}

}  // namespace tarnwick::http::detail
