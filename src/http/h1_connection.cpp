// HTTP/1.1 side of the server: one coroutine per connection, requests one
// after another (keep-alive). Beast parses the head; BodyFraming frames the
// bodies, so that each bound is checked on the bytes at hand before more are read.
// Every deadline a client controls is a named bound; one timer per connection
// runs at the earliest armed.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/body_framing.hpp"
#include "http/header_bytes.hpp"
#include "http/server_detail.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace tarnwick::http::detail {

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using Clock = asio::steady_timer::clock_type;
using boost::system::error_code;
using text::iequals;

// A body the handler left unread is read and dropped up to this size so the
// connection stays usable; beyond it the connection is closed instead.
constexpr std::size_t drain_limit = 64 * 1024;
// Reads take what the buffer has room for, at least `min_read`; the buffer
// grows only while the client keeps filling it, up to `read_piece`.
constexpr std::size_t min_read = 1024;
constexpr std::size_t read_piece = 64 * 1024;
constexpr std::size_t write_piece = 64 * 1024;
// After the last answer on a connection, what the client still sends is read
// and dropped for a while, so that closing does not reset the answer away.
constexpr std::size_t linger_limit = 1024 * 1024;
constexpr std::chrono::seconds linger_time{2};

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view last_chunk = "0\r\n\r\n";
constexpr std::string_view crlf = "\r\n";

// What the client is waited for, each bound armed only while its wait runs.
// Where two pass at once, the one listed first is named.
enum class Bound : std::uint8_t {
  Idle,      // keep-alive, until the next request's first byte
  Head,      // the request line and headers, from their first byte
  Body,      // the whole body, from the end of its head
  BodyGap,   // between two reads of the body
  WriteGap,  // an answer write that makes no progress
  Linger,    // what the client sends after the last answer, read and dropped
};
constexpr std::size_t bound_count = static_cast<std::size_t>(Bound::Linger) + 1;

std::string_view bound_name(Bound bound) {
  switch (bound) {
    case Bound::Idle: return "idle";
    case Bound::Head: return "head";
    case Bound::Body: return "whole body";
    case Bound::BodyGap: return "body gap";
    case Bound::WriteGap: return "write gap";
    case Bound::Linger: return "linger";
  }
  std::unreachable();
}

// When each armed bound passes.
class Deadlines {
 public:
  struct Due {
    Bound bound;
    Clock::time_point at;
  };

  Deadlines() { disarm(); }
  void arm(Bound bound, Clock::time_point at) { due_[static_cast<std::size_t>(bound)] = at; }
  void disarm() { due_.fill(Clock::time_point::max()); }
  std::optional<Due> earliest() const {
    const auto first = std::min_element(due_.begin(), due_.end());
    if (*first == Clock::time_point::max()) return std::nullopt;
    return Due{static_cast<Bound>(first - due_.begin()), *first};
  }

 private:
  std::array<Clock::time_point, bound_count> due_;
};

enum class BodyState : std::uint8_t {
  Unread,     // bytes of it may still be on the wire
  Done,       // fully read (or there was none)
  Abandoned,  // reading stopped part-way: the connection cannot be reused
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

class H1Connection;

// One per connection, refilled for each request: the handler sees it only
// while its request runs.
class H1Request final : public Request {
 public:
  explicit H1Request(H1Connection& connection) : connection_(connection) {}

  Protocol protocol() const override { return Protocol::Http1; }
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  const Headers& headers() const override { return headers_; }
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) override;
  std::optional<BodyCharge> hold_copies(std::size_t bytes) override;

  std::string method_;
  std::string target_;
  Headers headers_;

 private:
  H1Connection& connection_;
};

// The request line and fields straight into the request; the body is left to
// BodyFraming. Framing that could be read two ways is refused here.
class HeadParser final : public bhttp::basic_parser<true> {
 public:
  explicit HeadParser(H1Request& request) : request_(request) {}

  int version = 11;
  bool head_method = false;
  bool expect_continue = false;
  // Transfer-Encoding was exactly "chunked", once, without a Content-Length.
  bool chunked_body = false;

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target, int v,
                       error_code&) override {
    request_.method_.assign(method_str.data(), method_str.size());
    request_.target_.assign(target.data(), target.size());
    version = v;
    head_method = method == bhttp::verb::head;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     error_code&) override {
    const std::string_view v(value.data(), value.size());
    if (name == bhttp::field::transfer_encoding) {
      ++codings_;
      plain_chunked_ = iequals(trim_ows(v), "chunked");
    } else if (name == bhttp::field::content_length) {
      has_length_ = true;
    } else if (name == bhttp::field::expect) {
      expect_continue = iequals(trim_ows(v), "100-continue");
    }
    request_.headers_.append(std::string(name_string.data(), name_string.size()), std::string(v));
  }
  void on_header_impl(error_code& ec) override {
    if (codings_ == 0) return;
    if (codings_ != 1 || !plain_chunked_ || has_length_) {
      ec = bhttp::error::bad_transfer_encoding;
      return;
    }
    chunked_body = true;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  H1Request& request_;
  int codings_ = 0;
  bool plain_chunked_ = false;
  bool has_length_ = false;
};

enum class HeadResult : std::uint8_t { Ready, Closed, BadRequest, TooLarge };

// What one request holds, from its head to its answer. start_request()
// replaces it whole, so nothing of one request reaches the next.
struct RequestState {
  bool http10 = false;
  bool head_request = false;
  bool keep_alive = true;
  bool expect_continue = false;
  bool continue_sent = false;
  BodyFraming framing;
  BodyState body = BodyState::Done;
  bool body_read = false;
  unsigned refusal = 0;  // a status the server answers instead of the handler
  Clock::time_point body_deadline = Clock::time_point::max();
  bool budget_refused = false;  // no room for the body: it was dropped as it came
  // For the watch on a client that leaves while its handler or stream waits.
  bool in_handler = false;
  bool handler_suspended = false;
  bool streaming = false;
  bool peer_sent_more = false;
};

class H1Connection : public std::enable_shared_from_this<H1Connection> {
 public:
  H1Connection(tcp::socket socket, std::string_view initial, Clock::time_point first_byte,
               std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        options_(shared_->options),
        body_charge_(options_.body_budget.get()),
        timer_(socket_.get_executor()),
        first_byte_(first_byte),
        request_(*this) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
    head_.reserve(512);
    header_limit_ = static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  // Ties the handler's cancellation to this connection: run() must be
  // spawned with this slot.
  asio::cancellation_slot cancellation_slot() { return exchange_cancel_.slot(); }

  asio::awaitable<void> run();
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
  std::optional<BodyCharge> hold_copies(std::size_t bytes);
  // Closes the socket and stops every wait, so that nothing holds the connection.
  void finish();

 private:
  asio::awaitable<HeadResult> read_head();
  void start_request();
  asio::awaitable<bool> write_response(Response& response);
  asio::awaitable<bool> write_stream(BodySource& source, bool chunked);
  asio::awaitable<BodyStatus> pump_body(std::string* out, std::size_t limit, BodyCharge* charge = nullptr);
  asio::awaitable<bool> drain();
  asio::awaitable<void> reject(unsigned status, bool last = true);
  asio::awaitable<void> linger_close();
  void begin_head(unsigned status);

  // Room for a read of at most `cap` bytes; grows the buffer only when full.
  asio::mutable_buffer read_space(std::size_t cap) {
    return buffer_.prepare(std::min(cap, std::max(buffer_.capacity() - buffer_.size(), min_read)));
  }
  template <typename Buffers>
  auto write_op(const Buffers& buffers);

  // Only one wait on the client runs at a time (a body's two bounds run
  // together): disarm() ends it. A bound that passes closes the socket.
  std::chrono::milliseconds limit(Bound bound) const;
  void arm(Bound bound) { arm_at(bound, Clock::now() + limit(bound)); }
  void arm_at(Bound bound, Clock::time_point at);
  void disarm() { deadlines_.disarm(); }
  void start_timer(Clock::time_point at);
  void on_timer(const error_code& ec);
  // Why the body could not be read, once its read has failed.
  std::string_view body_failure() const;

  // The watch for a client that leaves while its handler or stream waits.
  void on_handler_suspended(std::uint64_t serial);
  void maybe_watch();
  void on_readable(const error_code& ec, std::uint64_t serial);
  void stop_watch();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerShared> shared_;
  const ServerOptions& options_;
  // The request body's share of the process's budget, from its first byte
  // until the handler that holds it returns.
  BodyCharge body_charge_;
  std::uint32_t header_limit_ = 0;

  asio::steady_timer timer_;
  Deadlines deadlines_;
  int timer_waits_ = 0;
  std::optional<Bound> passed_;  // the bound that closed the connection
  bool closed_ = false;
  // The first head's bytes came before the protocol was known.
  std::optional<Clock::time_point> first_byte_;

  asio::cancellation_signal exchange_cancel_;
  asio::cancellation_signal watch_cancel_;
  std::uint64_t serial_ = 0;  // of the current request
  bool watching_ = false;
  bool peer_gone_ = false;

  std::optional<HeadParser> parser_;
  H1Request request_;
  RequestState state_;
  std::string head_;
};

asio::awaitable<std::expected<std::string, BodyError>> H1Request::read_body(std::size_t limit) {
  return connection_.read_body(limit);
}

std::optional<BodyCharge> H1Request::hold_copies(std::size_t bytes) { return connection_.hold_copies(bytes); }

// Every write step that makes progress pushes the write deadline on.
template <typename Buffers>
auto H1Connection::write_op(const Buffers& buffers) {
  arm(Bound::WriteGap);
  return asio::async_write(
      socket_, buffers,
      [this](const error_code& ec, std::size_t) -> std::size_t {
        if (ec) return 0;
        arm(Bound::WriteGap);
        return write_piece;
      },
      asio::as_tuple(asio::deferred));
}

std::chrono::milliseconds H1Connection::limit(Bound bound) const {
  switch (bound) {
    case Bound::Idle: return options_.idle_timeout;
    case Bound::Head: return options_.head_timeout;
    case Bound::Body: return options_.body_timeout;
    case Bound::BodyGap: return options_.body_gap_timeout;
    case Bound::WriteGap: return options_.write_gap_timeout;
    case Bound::Linger: return linger_time;
  }
  std::unreachable();
}

// The timer is moved only to an earlier time: a bound pushed later (each
// write that makes progress pushes the write gap) is found when the wait
// ends, so busy connections do not restart their wait at every step.
void H1Connection::arm_at(Bound bound, Clock::time_point at) {
  deadlines_.arm(bound, at);
  if (closed_ || (timer_waits_ > 0 && timer_.expiry() <= at)) return;
  start_timer(at);
}

void H1Connection::start_timer(Clock::time_point at) {
  timer_.expires_at(at);
  ++timer_waits_;
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
}

void H1Connection::on_timer(const error_code& ec) {
  --timer_waits_;
  if (ec || closed_ || timer_waits_ > 0) return;
  const auto due = deadlines_.earliest();
  if (!due) return;
  if (Clock::now() < due->at) {
    start_timer(due->at);
    return;
  }
  TW_LOG(log::Level::Debug, kTarget, "client deadline passed ({}), closing the connection", bound_name(due->bound));
  passed_ = due->bound;
  finish();
}

void H1Connection::finish() {
  stop_watch();
  closed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
}

// Posted before the handler runs: it runs only once the handler has waited
// (a handler that answers at once has finished by then), so that only
// handlers that wait pay for the watch.
void H1Connection::on_handler_suspended(std::uint64_t serial) {
  if (serial != serial_ || !state_.in_handler) return;
  state_.handler_suspended = true;
  maybe_watch();
}

// The bytes waiting while the body is unread are the body, so the watch
// starts only once it is read. Bytes beyond it (a pipelined request) hide a
// later close: the watch then stops for this request.
void H1Connection::maybe_watch() {
  if (watching_ || state_.peer_sent_more || closed_ || state_.body != BodyState::Done || buffer_.size() != 0) return;
  if (!state_.streaming && !(state_.in_handler && state_.handler_suspended)) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     asio::bind_cancellation_slot(watch_cancel_.slot(), [self = shared_from_this(), serial = serial_](
                                                                            const error_code& ec) {
                       self->on_readable(ec, serial);
                     }));
}

void H1Connection::on_readable(const error_code& ec, std::uint64_t serial) {
  if (serial != serial_ || !watching_) return;
  watching_ = false;
  if (ec == asio::error::operation_aborted || closed_) return;
  if (!ec) {
    char byte;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      state_.peer_sent_more = true;
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      maybe_watch();
      return;
    }
  }
  TW_LOG(log::Level::Debug, kTarget, "client went away during the answer");
  peer_gone_ = true;
  exchange_cancel_.emit(asio::cancellation_type::terminal);
}

void H1Connection::stop_watch() {
  if (!watching_) return;
  watching_ = false;
  watch_cancel_.emit(asio::cancellation_type::terminal);
}

void H1Connection::start_request() {
  state_ = RequestState{};
  state_.http10 = parser_->version < 11;
  state_.head_request = parser_->head_method;
  // HTTP/1.0 clients get one answer per connection.
  state_.keep_alive = parser_->keep_alive() && !state_.http10;
  state_.expect_continue = !state_.http10 && parser_->expect_continue;
  if (parser_->chunked_body) {
    state_.framing.chunked();
  } else if (auto length = parser_->content_length()) {
    state_.framing.length(*length);
  } else {
    state_.framing.none();
  }
  state_.body = state_.framing.done() ? BodyState::Done : BodyState::Unread;
  state_.body_deadline = Clock::now() + limit(Bound::Body);
  ++serial_;
}

asio::awaitable<void> H1Connection::run() {
  while (!closed_) {
    const HeadResult head = co_await read_head();
    if (head == HeadResult::Closed) break;
    if (head != HeadResult::Ready) {
      const unsigned status = head == HeadResult::TooLarge ? 431 : 400;
      co_await reject(status);
      break;
    }
    start_request();

    state_.in_handler = true;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), serial = serial_] { self->on_handler_suspended(serial); });
    Response response = co_await call_handler(*shared_, request_);
    state_.in_handler = false;
    body_charge_.release();

    bool ok = !peer_gone_;
    if (ok && state_.refusal != 0) {
      stop_watch();
      // No room for the body is no fault of this connection: it goes on,
      // once the body is off the wire.
      const bool last = state_.refusal != 503 || !state_.keep_alive || state_.body != BodyState::Done;
      co_await reject(state_.refusal, last);
      if (last) break;
      continue;
    }
    if (ok) {
      const bool written = co_await write_response(response);
      ok = written;
    }
    stop_watch();
    state_.streaming = false;
    if (peer_gone_) {
      // The cancellation must not reach what this connection awaits next.
      co_await asio::this_coro::reset_cancellation_state();
      break;
    }
    if (!ok) break;
    // A last answer lingers instead: what the client still sends is dropped then.
    if (state_.keep_alive && state_.body != BodyState::Done) {
      const bool drained = co_await drain();
      if (!drained) state_.keep_alive = false;
    }
    if (!state_.keep_alive) {
      co_await linger_close();
      break;
    }
  }
  finish();
  co_return;
}

// The head must be whole within head_timeout of its first byte; before that
// byte, the connection waits for idle_timeout. A head that takes too long
// gets no answer: the connection is closed.
asio::awaitable<HeadResult> H1Connection::read_head() {
  request_.headers_ = Headers();
  parser_.emplace(request_);
  parser_->header_limit(header_limit_);
  parser_->body_limit(boost::none);  // bodies are bounded by their readers
  const Clock::time_point head_from = std::exchange(first_byte_, std::nullopt).value_or(Clock::now());
  bool started = buffer_.size() != 0;
  if (started) {
    arm_at(Bound::Head, head_from + limit(Bound::Head));
  } else {
    arm(Bound::Idle);
  }
  // The parser takes whole fields as they come and bounds only what it has
  // not taken yet, so the bound on the whole head is kept here: it sees at
  // most the bytes left of it.
  std::size_t taken = 0;
  for (;;) {
    if (buffer_.size() != 0) {
      if (!started) {
        started = true;
        disarm();
        arm(Bound::Head);
      }
      error_code ec;
      const auto data = buffer_.data();
      const std::size_t used =
          parser_->put(asio::buffer(data.data(), std::min(data.size(), header_limit_ - taken)), ec);
      buffer_.consume(used);
      taken += used;
      if (!ec && parser_->is_header_done()) break;
      if (ec == bhttp::error::header_limit) co_return HeadResult::TooLarge;
      if (ec && ec != bhttp::error::need_more) {
        TW_LOG(log::Level::Debug, kTarget, "bad request: {}", ec.message());
        co_return HeadResult::BadRequest;
      }
    }
    if (taken + buffer_.size() >= header_limit_) co_return HeadResult::TooLarge;
    auto [ec, n] = co_await socket_.async_read_some(read_space(header_limit_ - taken - buffer_.size()),
                                                    asio::as_tuple(asio::deferred));
    buffer_.commit(n);
    if (ec) co_return HeadResult::Closed;
  }
  disarm();
  co_return HeadResult::Ready;
}

// Feeds the body framing from the buffer, reading more as needed; each wait
// for the client is bounded by body_gap_timeout, the whole body by
// body_timeout from its head. A body that the budget has no room for is
// dropped as it comes, and read to its end so the connection can go on.
asio::awaitable<BodyStatus> H1Connection::pump_body(std::string* out, std::size_t limit, BodyCharge* charge) {
  state_.framing.reset_count();
  for (;;) {
    const auto data = buffer_.data();
    std::size_t used = 0;
    const BodyStatus status =
        state_.framing.take(std::string_view(static_cast<const char*>(data.data()), data.size()), used, out, limit);
    buffer_.consume(used);
    if (out != nullptr && charge != nullptr && !charge->cover(*out)) {
      std::string().swap(*out);
      charge->release();
      out = nullptr;
      state_.budget_refused = true;
    }
    if (status != BodyStatus::More) co_return status;
    arm_at(Bound::Body, state_.body_deadline);
    arm(Bound::BodyGap);
    auto [ec, n] = co_await socket_.async_read_some(read_space(state_.framing.room(buffer_.size(), read_piece)),
                                                    asio::as_tuple(asio::deferred));
    disarm();
    buffer_.commit(n);
    if (ec) co_return BodyStatus::Io;
  }
}

asio::awaitable<std::expected<std::string, BodyError>> H1Connection::read_body(std::size_t limit) {
  if (state_.body_read) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body was already read"});
  if (state_.body == BodyState::Abandoned) {
    co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body could not be read"});
  }
  state_.body_read = true;
  if (state_.body == BodyState::Done) co_return std::string();

  auto fail = [&](BodyError::Kind kind, std::string message) {
    state_.body = BodyState::Abandoned;
    state_.keep_alive = false;
    return std::unexpected(BodyError{kind, std::move(message)});
  };
  auto too_large = [&] { return fail(BodyError::Kind::TooLarge, fmt::format("request body over {} bytes", limit)); };
  auto content_length = parser_->content_length();
  if (content_length && *content_length > limit) co_return too_large();

  if (state_.expect_continue && !state_.continue_sent) {
    state_.continue_sent = true;
    auto [ec, n] = co_await write_op(asio::buffer(continue_line));
    disarm();
    if (ec) co_return fail(BodyError::Kind::Io, ec.message());
  }

  // Grows as bytes arrive: a declared length reserves nothing.
  std::string body;
  const BodyStatus status = co_await pump_body(&body, limit, &body_charge_);
  if (status != BodyStatus::Done) body_charge_.release();  // nothing of it is kept
  switch (status) {
    case BodyStatus::Done:
      if (state_.budget_refused) {
        state_.body = BodyState::Done;
        state_.refusal = 503;
        co_return std::unexpected(BodyError{BodyError::Kind::Io, "no room for the request body: too many are held"});
      }
      break;
    case BodyStatus::OverLimit:
      co_return too_large();
    case BodyStatus::Malformed:
      state_.refusal = 400;
      co_return fail(BodyError::Kind::Io, "malformed chunked request body");
    case BodyStatus::TrailerTooLarge:
      state_.refusal = 431;
      co_return fail(BodyError::Kind::Io, "request trailer section too large");
    case BodyStatus::More:
    case BodyStatus::Io:
      co_return fail(BodyError::Kind::Io, std::string(body_failure()));
  }
  state_.body = BodyState::Done;
  maybe_watch();
  co_return body;
}

std::string_view H1Connection::body_failure() const {
  if (passed_ == Bound::Body) return "the request body took too long";
  if (passed_ == Bound::BodyGap) return "the client sent nothing for too long";
  return "the connection broke during the request body";
}

std::optional<BodyCharge> H1Connection::hold_copies(std::size_t bytes) {
  BodyCharge charge(options_.body_budget.get());
  if (charge.cover(bytes)) return charge;
  state_.refusal = 503;
  return std::nullopt;
}

asio::awaitable<bool> H1Connection::drain() {
  if (state_.body == BodyState::Abandoned || (state_.expect_continue && !state_.continue_sent)) co_return false;
  const BodyStatus status = co_await pump_body(nullptr, drain_limit);
  if (status != BodyStatus::Done) co_return false;
  state_.body = BodyState::Done;
  co_return true;
}

void H1Connection::begin_head(unsigned status) {
  auto known = bhttp::int_to_status(status);
  std::string_view reason;
  if (known != bhttp::status::unknown) reason = bhttp::obsolete_reason(known);
  head_.clear();
  fmt::format_to(std::back_inserter(head_), "HTTP/1.1 {} {}\r\n", status, reason);
}

asio::awaitable<bool> H1Connection::write_response(Response& response) {
  const unsigned status = sendable_status(response);
  // A body still on the wire that is too big to drop means this is the last answer.
  if (state_.body == BodyState::Unread) {
    auto content_length = parser_->content_length();
    if ((state_.expect_continue && !state_.continue_sent) || (content_length && *content_length > drain_limit))
      state_.keep_alive = false;
  } else if (state_.body == BodyState::Abandoned) {
    state_.keep_alive = false;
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
      if (header.value.find("close") != std::string::npos) state_.keep_alive = false;
      continue;
    }
    head_.append(header.name).append(": ").append(header.value).append(crlf);
  }

  const bool no_body = state_.head_request || bodiless_status(status);
  auto* bytes = std::get_if<std::string>(&response.body);
  const bool chunked = !bytes && !no_body && !state_.http10;
  // HTTP/1.0 has no chunks: a streamed body ends with the connection.
  if (!bytes && !no_body && state_.http10) state_.keep_alive = false;

  if (bytes && !bodiless_status(status)) fmt::format_to(std::back_inserter(head_), "content-length: {}\r\n", bytes->size());
  if (chunked) head_.append("transfer-encoding: chunked\r\n");
  if (!state_.keep_alive && !state_.http10) head_.append("connection: close\r\n");
  head_.append(crlf);

  // Only a stream waits on its source: a whole answer needs no watch.
  if (bytes || no_body) {
    stop_watch();
  } else {
    state_.streaming = true;
    maybe_watch();
  }
  std::array<asio::const_buffer, 2> gather{asio::buffer(head_), asio::const_buffer()};
  if (bytes && !no_body) gather[1] = asio::buffer(*bytes);
  auto [ec, n] = co_await write_op(gather);
  disarm();
  if (ec || peer_gone_) co_return false;
  if (bytes || no_body) co_return true;
  co_return co_await write_stream(*std::get<std::unique_ptr<BodySource>>(response.body), chunked);
}

// Waiting on the source is not the client's time: no deadline runs then.
asio::awaitable<bool> H1Connection::write_stream(BodySource& source, bool chunked) {
  std::array<char, 20> size_line;
  for (;;) {
    auto piece = co_await source.next();
    if (peer_gone_) co_return false;
    if (!piece) {
      TW_LOG(log::Level::Debug, kTarget, "answer body failed, closing without the last chunk: {}", piece.error());
      co_return false;
    }
    if (!*piece) break;
    const std::string& bytes = **piece;
    if (bytes.empty()) continue;  // an empty chunk would end the body
    error_code ec;
    if (chunked) {
      auto end = fmt::format_to(size_line.data(), "{:x}\r\n", bytes.size());
      std::array<asio::const_buffer, 3> gather{
          asio::buffer(size_line.data(), static_cast<std::size_t>(end - size_line.data())), asio::buffer(bytes),
          asio::buffer(crlf)};
      std::tie(ec, std::ignore) = co_await write_op(gather);
    } else {
      std::tie(ec, std::ignore) = co_await write_op(asio::buffer(bytes));
    }
    disarm();
    if (ec || peer_gone_) co_return false;
  }
  if (!chunked) co_return true;
  auto [ec, n] = co_await write_op(asio::buffer(last_chunk));
  disarm();
  co_return !ec && !peer_gone_;
}

asio::awaitable<void> H1Connection::reject(unsigned status, bool last) {
  begin_head(status);
  head_.append(last ? "content-length: 0\r\nconnection: close\r\n\r\n" : "content-length: 0\r\n\r\n");
  auto [ec, n] = co_await write_op(asio::buffer(head_));
  disarm();
  if (ec) {
    finish();
  } else if (last) {
    co_await linger_close();
  }
  co_return;
}

// The deadline ends the lingering by closing the socket.
asio::awaitable<void> H1Connection::linger_close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  arm(Bound::Linger);
  buffer_.clear();
  std::size_t total = 0;
  while (total < linger_limit) {
    auto [ec, n] = co_await socket_.async_read_some(read_space(read_piece), asio::as_tuple(asio::deferred));
    if (ec) break;
    total += n;
  }
  finish();
  co_return;
}

}  // namespace

asio::awaitable<void> serve_h1(tcp::socket socket, std::string_view initial, Clock::time_point first_byte,
                               std::shared_ptr<const ServerShared> shared) {
  auto connection = std::make_shared<H1Connection>(std::move(socket), initial, first_byte, std::move(shared));
  // A task of its own, so that the connection can cancel what its handler awaits.
  try {
    co_await asio::co_spawn(connection->executor(), connection->run(),
                            asio::bind_cancellation_slot(connection->cancellation_slot(), asio::use_awaitable));
  } catch (...) {
    connection->finish();
    throw;
  }
  co_return;
}

}  // namespace tarnwick::http::detail
