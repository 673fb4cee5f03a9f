// HTTP/1.1 side of the server: one coroutine per connection, requests one
// after another (keep-alive). Beast parses the head; bodies are framed here,
// so that each bound is checked on the bytes at hand before more are read.
// One timer per connection holds every deadline a client controls.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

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

enum class BodyState : std::uint8_t {
  Unread,     // bytes of it may still be on the wire
  Done,       // fully read (or there was none)
  Abandoned,  // reading stopped part-way: the connection cannot be reused
};

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

bool is_tchar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What a body, or the part of it that a call could take, came to.
enum class BodyStatus : std::uint8_t {
  More,             // every byte given was taken; more must be read
  Done,             // the body ended; bytes after it belong to the next request
  Malformed,        // bad chunk framing, or a chunk line over its bound
  TrailerTooLarge,  // the trailer section passed its bound
  OverLimit,        // more body bytes than the caller's limit
  Io,               // the connection broke or a deadline passed (from the reader)
};

// The framing of one request body: a declared length, or chunks with their
// size lines and trailer section, each line bounded.
class BodyFraming {
 public:
  void none() { phase_ = Phase::Done; }
  void length(std::uint64_t n) {
    phase_ = n == 0 ? Phase::Done : Phase::Length;
    left_ = n;
  }
  void chunked() {
    phase_ = Phase::SizeLine;
    left_ = 0;
    trailer_ = 0;
  }
  void reset_count() { taken_ = 0; }
  bool done() const { return phase_ == Phase::Done; }

  // Takes what it can of `in`: body bytes go to `out` (dropped when null),
  // failing with OverLimit once more than `limit` of them were taken since
  // reset_count(). `used` tells how many bytes of `in` were consumed.
  BodyStatus take(std::string_view in, std::size_t& used, std::string* out, std::size_t limit);

  // How many more bytes are worth reading with `buffered` still untaken: a
  // line is never buffered past its bound.
  std::size_t room(std::size_t buffered) const;

 private:
  enum class Phase : std::uint8_t { Length, SizeLine, Data, DataEnd, Trailer, Done };
  enum class Line : std::uint8_t { Whole, More, Bad, TooLong };

  // The line at the start of `in`, at most `bound` bytes before its CRLF.
  static Line find_line(std::string_view in, std::size_t bound, std::string_view& line);
  BodyStatus size_line(std::string_view line);
  static bool field_line(std::string_view line);

  Phase phase_ = Phase::Done;
  std::uint64_t left_ = 0;    // of the declared length, or of the current chunk
  std::uint64_t taken_ = 0;   // body bytes since reset_count()
  std::size_t trailer_ = 0;   // bytes of the trailer section so far
};

BodyFraming::Line BodyFraming::find_line(std::string_view in, std::size_t bound, std::string_view& line) {
  const std::size_t window = std::min(in.size(), bound + 2);
  const std::size_t end = in.substr(0, window).find('\n');
  if (end == std::string_view::npos) return window == bound + 2 ? Line::TooLong : Line::More;
  // A bare LF, or a CR inside the line, is not a line end.
  if (end == 0 || in[end - 1] != '\r') return Line::Bad;
  line = in.substr(0, end - 1);
  if (line.find('\r') != std::string_view::npos) return Line::Bad;
  return line.size() > bound ? Line::TooLong : Line::Whole;
}

BodyStatus BodyFraming::size_line(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return BodyStatus::Malformed;
    size = size * 16 + static_cast<std::uint64_t>(hex_value(line[i]));
  }
  if (i == 0) return BodyStatus::Malformed;
  std::string_view extensions = line.substr(i);
  while (!extensions.empty() && is_ows(extensions.front())) extensions.remove_prefix(1);
  if (!extensions.empty() && extensions.front() != ';') return BodyStatus::Malformed;
  for (char c : extensions) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return BodyStatus::Malformed;
  }
  if (size == 0) {
    phase_ = Phase::Trailer;
  } else {
    phase_ = Phase::Data;
    left_ = size;
  }
  return BodyStatus::More;
}

bool BodyFraming::field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (char c : line.substr(0, colon)) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  for (char c : line.substr(colon + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return false;
  }
  return true;
}

BodyStatus BodyFraming::take(std::string_view in, std::size_t& used, std::string* out, std::size_t limit) {
  used = 0;
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (phase_) {
      case Phase::Done:
        return BodyStatus::Done;
      case Phase::Length:
      case Phase::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        if (n == 0) return BodyStatus::More;
        if (taken_ + n > limit) return BodyStatus::OverLimit;
        if (out) out->append(rest.data(), n);
        taken_ += n;
        left_ -= n;
        used += n;
        if (left_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::DataEnd;
        break;
      }
      case Phase::DataEnd:
        if (rest.empty()) return BodyStatus::More;
        if (rest[0] != '\r') return BodyStatus::Malformed;
        if (rest.size() < 2) return BodyStatus::More;
        if (rest[1] != '\n') return BodyStatus::Malformed;
        used += 2;
        phase_ = Phase::SizeLine;
        break;
      case Phase::SizeLine: {
        std::string_view line;
        switch (find_line(rest, limits::max_chunk_line_bytes, line)) {
          case Line::More:
            return BodyStatus::More;
          case Line::Bad:
          case Line::TooLong:
            return BodyStatus::Malformed;
          case Line::Whole:
            break;
        }
        if (auto status = size_line(line); status != BodyStatus::More) return status;
        used += line.size() + 2;
        break;
      }
      case Phase::Trailer: {
        // The bound counts the section's line ends, the empty last line too.
        if (trailer_ + 2 > limits::max_trailer_bytes) return BodyStatus::TrailerTooLarge;
        std::string_view line;
        switch (find_line(rest, limits::max_trailer_bytes - trailer_ - 2, line)) {
          case Line::More:
            return BodyStatus::More;
          case Line::Bad:
            return BodyStatus::Malformed;
          case Line::TooLong:
            return BodyStatus::TrailerTooLarge;
          case Line::Whole:
            break;
        }
        if (!line.empty() && !field_line(line)) return BodyStatus::Malformed;
        used += line.size() + 2;
        trailer_ += line.size() + 2;
        if (line.empty()) phase_ = Phase::Done;
        break;
      }
    }
  }
}

std::size_t BodyFraming::room(std::size_t buffered) const {
  auto line_room = [buffered](std::size_t window) { return window > buffered ? window - buffered : 1; };
  switch (phase_) {
    case Phase::Length:
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(left_, 1, read_piece));
    case Phase::SizeLine:
      return line_room(limits::max_chunk_line_bytes + 2);
    case Phase::Trailer:
      return line_room(limits::max_trailer_bytes - std::min(trailer_, limits::max_trailer_bytes));
    case Phase::Data:
    case Phase::DataEnd:
    case Phase::Done:
      break;
  }
  return read_piece;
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

class H1Connection : public std::enable_shared_from_this<H1Connection> {
 public:
  H1Connection(tcp::socket socket, std::string_view initial, std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)),
        shared_(std::move(shared)),
        options_(shared_->options),
        timer_(socket_.get_executor()),
        request_(*this) {
    auto space = buffer_.prepare(initial.size());
    asio::buffer_copy(space, asio::buffer(initial));
    buffer_.commit(initial.size());
    head_.reserve(512);
    tick_ = std::max({std::chrono::milliseconds(1),
                      std::min({options_.head_timeout, options_.idle_timeout, options_.body_gap_timeout,
                                options_.write_gap_timeout, options_.body_timeout})});
    header_limit_ = static_cast<std::uint32_t>(
        std::min<std::size_t>(options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max()));
  }

  tcp::socket::executor_type executor() { return socket_.get_executor(); }
  // Ties the handler's cancellation to this connection: run() must be
  // spawned with this slot.
  asio::cancellation_slot cancellation_slot() { return exchange_cancel_.slot(); }

  asio::awaitable<void> run();
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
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

  // Deadlines: at most one runs at a time; passing it closes the socket.
  void arm(std::chrono::milliseconds limit) { set_deadline(Clock::now() + limit); }
  void disarm() { deadline_ = Clock::time_point::max(); }
  void set_deadline(Clock::time_point at);
  void start_timer(Clock::time_point at);
  void on_timer(const error_code& ec);

  // The watch for a client that leaves while its handler or stream waits.
  void on_handler_suspended(std::uint64_t serial);
  void maybe_watch();
  void on_readable(const error_code& ec, std::uint64_t serial);
  void stop_watch();

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const ServerShared> shared_;
  const ServerOptions& options_;
  std::uint32_t header_limit_ = 0;

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::chrono::milliseconds tick_{};
  int timer_waits_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;

  asio::cancellation_signal exchange_cancel_;
  asio::cancellation_signal watch_cancel_;
  std::uint64_t serial_ = 0;  // of the current request
  bool in_handler_ = false;
  bool handler_suspended_ = false;
  bool streaming_ = false;
  bool watching_ = false;
  bool peer_sent_more_ = false;
  bool peer_gone_ = false;

  std::optional<HeadParser> parser_;
  H1Request request_;
  BodyFraming framing_;
  BodyState body_ = BodyState::Done;
  unsigned refusal_ = 0;  // a status the server answers instead of the handler
  Clock::time_point body_deadline_ = Clock::time_point::max();
  bool budget_refused_ = false;  // no room for the body: it was dropped as it came
  bool body_read_ = false;
  bool keep_alive_ = true;
  bool http10_ = false;
  bool head_request_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  std::string head_;
};

asio::awaitable<std::expected<std::string, BodyError>> H1Request::read_body(std::size_t limit) {
  return connection_.read_body(limit);
}

// Every write step that makes progress pushes the write deadline on.
template <typename Buffers>
auto H1Connection::write_op(const Buffers& buffers) {
  arm(options_.write_gap_timeout);
  return asio::async_write(
      socket_, buffers,
      [this](const error_code& ec, std::size_t) -> std::size_t {
        if (ec) return 0;
        arm(options_.write_gap_timeout);
        return write_piece;
      },
      asio::as_tuple(asio::deferred));
}

void H1Connection::set_deadline(Clock::time_point at) {
  deadline_ = at;
  if (closed_ || (timer_waits_ > 0 && timer_.expiry() <= at)) return;
  start_timer(at);
}

// A wait never runs past now + tick_, the shortest deadline there is, so a
// new deadline rarely has to move a wait that is already running.
void H1Connection::start_timer(Clock::time_point at) {
  timer_.expires_at(std::min(at, Clock::now() + tick_));
  ++timer_waits_;
  timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_timer(ec); });
}

void H1Connection::on_timer(const error_code& ec) {
  --timer_waits_;
  if (ec || closed_ || timer_waits_ > 0 || deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    start_timer(deadline_);
    return;
  }
  TW_LOG(log::Level::Debug, kTarget, "client deadline passed, closing the connection");
  timed_out_ = true;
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
  if (serial != serial_ || !in_handler_) return;
  handler_suspended_ = true;
  maybe_watch();
}

// The bytes waiting while the body is unread are the body, so the watch
// starts only once it is read. Bytes beyond it (a pipelined request) hide a
// later close: the watch then stops for this request.
void H1Connection::maybe_watch() {
  if (watching_ || peer_sent_more_ || closed_ || body_ != BodyState::Done || buffer_.size() != 0) return;
  if (!streaming_ && !(in_handler_ && handler_suspended_)) return;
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
      peer_sent_more_ = true;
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
  http10_ = parser_->version < 11;
  head_request_ = parser_->head_method;
  // HTTP/1.0 clients get one answer per connection.
  keep_alive_ = parser_->keep_alive() && !http10_;
  expect_continue_ = !http10_ && parser_->expect_continue;
  continue_sent_ = false;
  if (parser_->chunked_body) {
    framing_.chunked();
  } else if (auto length = parser_->content_length()) {
    framing_.length(*length);
  } else {
    framing_.none();
  }
  body_ = framing_.done() ? BodyState::Done : BodyState::Unread;
  body_read_ = false;
  refusal_ = 0;
  body_deadline_ = Clock::now() + options_.body_timeout;
  budget_refused_ = false;
  ++serial_;
  in_handler_ = false;
  handler_suspended_ = false;
  streaming_ = false;
  peer_sent_more_ = false;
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

    in_handler_ = true;
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), serial = serial_] { self->on_handler_suspended(serial); });
    Response response = co_await call_handler(*shared_, request_);
    in_handler_ = false;

    bool ok = !peer_gone_;
    if (ok && refusal_ != 0) {
      stop_watch();
      // No room for the body is no fault of this connection: it goes on.
      const bool last = refusal_ != 503 || !keep_alive_;
      co_await reject(refusal_, last);
      if (last) break;
      continue;
    }
    if (ok) {
      const bool written = co_await write_response(response);
      ok = written;
    }
    stop_watch();
    streaming_ = false;
    if (peer_gone_) {
      // The cancellation must not reach what this connection awaits next.
      co_await asio::this_coro::reset_cancellation_state();
      break;
    }
    if (!ok) break;
    // A last answer lingers instead: what the client still sends is dropped then.
    if (keep_alive_ && body_ != BodyState::Done) {
      const bool drained = co_await drain();
      if (!drained) keep_alive_ = false;
    }
    if (!keep_alive_) {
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
  bool started = buffer_.size() != 0;
  arm(started ? options_.head_timeout : options_.idle_timeout);
  // The parser takes whole fields as they come and bounds only what it has
  // not taken yet, so the bound on the whole head is kept here: it sees at
  // most the bytes left of it.
  std::size_t taken = 0;
  for (;;) {
    if (buffer_.size() != 0) {
      if (!started) {
        started = true;
        arm(options_.head_timeout);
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
  framing_.reset_count();
  for (;;) {
    const auto data = buffer_.data();
    std::size_t used = 0;
    const BodyStatus status =
        framing_.take(std::string_view(static_cast<const char*>(data.data()), data.size()), used, out, limit);
    buffer_.consume(used);
    if (out != nullptr && charge != nullptr && !charge->cover(*out)) {
      std::string().swap(*out);
      charge->release();
      out = nullptr;
      budget_refused_ = true;
    }
    if (status != BodyStatus::More) co_return status;
    set_deadline(std::min(Clock::now() + options_.body_gap_timeout, body_deadline_));
    auto [ec, n] = co_await socket_.async_read_some(read_space(framing_.room(buffer_.size())),
                                                    asio::as_tuple(asio::deferred));
    disarm();
    buffer_.commit(n);
    if (ec) co_return BodyStatus::Io;
  }
}

asio::awaitable<std::expected<std::string, BodyError>> H1Connection::read_body(std::size_t limit) {
  if (body_read_) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body was already read"});
  if (body_ == BodyState::Abandoned) {
    co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body could not be read"});
  }
  body_read_ = true;
  if (body_ == BodyState::Done) co_return std::string();

  auto fail = [&](BodyError::Kind kind, std::string message) {
    body_ = BodyState::Abandoned;
    keep_alive_ = false;
    return std::unexpected(BodyError{kind, std::move(message)});
  };
  auto too_large = [&] { return fail(BodyError::Kind::TooLarge, fmt::format("request body over {} bytes", limit)); };
  auto content_length = parser_->content_length();
  if (content_length && *content_length > limit) co_return too_large();

  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    auto [ec, n] = co_await write_op(asio::buffer(continue_line));
    disarm();
    if (ec) co_return fail(BodyError::Kind::Io, ec.message());
  }

  // Grows as bytes arrive: a declared length reserves nothing.
  std::string body;
  BodyCharge charge(options_.body_budget.get());
  const BodyStatus status = co_await pump_body(&body, limit, &charge);
  switch (status) {
    case BodyStatus::Done:
      if (budget_refused_) {
        body_ = BodyState::Done;
        refusal_ = 503;
        co_return std::unexpected(BodyError{BodyError::Kind::Io, "no room for the request body: too many are held"});
      }
      break;
    case BodyStatus::OverLimit:
      co_return too_large();
    case BodyStatus::Malformed:
      refusal_ = 400;
      co_return fail(BodyError::Kind::Io, "malformed chunked request body");
    case BodyStatus::TrailerTooLarge:
      refusal_ = 431;
      co_return fail(BodyError::Kind::Io, "request trailer section too large");
    case BodyStatus::More:
    case BodyStatus::Io:
      if (timed_out_ && Clock::now() >= body_deadline_) co_return fail(BodyError::Kind::Io, "the request body took too long");
      co_return fail(BodyError::Kind::Io, timed_out_ ? "the client sent nothing for too long"
                                                     : "the connection broke during the request body");
  }
  body_ = BodyState::Done;
  maybe_watch();
  co_return body;
}

asio::awaitable<bool> H1Connection::drain() {
  if (body_ == BodyState::Abandoned || (expect_continue_ && !continue_sent_)) co_return false;
  const BodyStatus status = co_await pump_body(nullptr, drain_limit);
  if (status != BodyStatus::Done) co_return false;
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

asio::awaitable<bool> H1Connection::write_response(Response& response) {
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

  const bool no_body = head_request_ || bodiless_status(status);
  auto* bytes = std::get_if<std::string>(&response.body);
  const bool chunked = !bytes && !no_body && !http10_;
  // HTTP/1.0 has no chunks: a streamed body ends with the connection.
  if (!bytes && !no_body && http10_) keep_alive_ = false;

  if (bytes && !bodiless_status(status)) fmt::format_to(std::back_inserter(head_), "content-length: {}\r\n", bytes->size());
  if (chunked) head_.append("transfer-encoding: chunked\r\n");
  if (!keep_alive_ && !http10_) head_.append("connection: close\r\n");
  head_.append(crlf);

  // Only a stream waits on its source: a whole answer needs no watch.
  if (bytes || no_body) {
    stop_watch();
  } else {
    streaming_ = true;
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
  arm(linger_time);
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

asio::awaitable<void> serve_h1(tcp::socket socket, std::string_view initial, std::shared_ptr<const ServerShared> shared) {
  auto connection = std::make_shared<H1Connection>(std::move(socket), initial, std::move(shared));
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
