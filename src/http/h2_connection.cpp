// HTTP/2 side of the server (prior knowledge): an nghttp2 session driven from
// the connection's socket, a reader, a writer and a watchdog coroutine, and
// one coroutine per stream for its handler and answer body, ended by a
// cancellation when its stream closes. Everything of one
// connection runs on its thread. nghttp2's callbacks only record what came;
// handlers start and answers are submitted once the session has returned.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "http/reset_allowance.hpp"
#include "http/server_detail.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace tarnwick::http::detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

using Clock = std::chrono::steady_clock;
using text::iequals;
constexpr std::uint32_t max_concurrent_streams = limits::max_concurrent_streams;
// Request body bytes a stream may send before its handler reads them.
constexpr std::int32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 16 * 1024 * 1024;
// A streamed answer is pulled from its source only while less than this
// waits unsent, while the connection's bound is not reached, and while what
// it has is not held back by flow control alone.
constexpr std::size_t answer_high_water = 64 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// A header block this many times over the bound ends its connection at once.
constexpr std::size_t oversized_block_cutoff = 4;
// A request body nobody reads is dropped as it comes; past this much, once
// the answer is complete, the client is asked to stop sending it.
constexpr std::size_t discard_limit = 1024 * 1024;

class H2Connection;

// A condition of one connection: wait() ends at the next notify() (or when
// the waiting coroutine is cancelled); a notify() without a waiter is lost.
// A timer that never expires, cancelled to notify: its waiter is resumed
// through its executor, never inside notify(), which nghttp2's callbacks may
// call, and a wait still pending when the worker shuts down is destroyed
// with it. Unlike a channel it allocates nothing to be made, and the wait is
// awaited as an operation, without a coroutine frame of its own.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  auto wait() { return timer_.async_wait(asio::as_tuple(asio::deferred)); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Counts events in one-second windows; true once a window has more than the limit.
class RateLimit {
 public:
  explicit RateLimit(unsigned limit) : limit_(limit) {}
  bool exceeded(Clock::time_point now) {
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      count_ = 0;
    }
    return ++count_ > limit_;
  }

 private:
  unsigned limit_;
  unsigned count_ = 0;
  Clock::time_point window_{};
};

// Follows the frames of what the client sends, to know whether a header
// block is unfinished: from the first byte of a HEADERS (or PUSH_PROMISE)
// frame to the end of the frame that carries END_HEADERS. nghttp2 holds such
// a block with no deadline of its own.
class HeaderBlockWatch {
 public:
  void feed(std::string_view data, Clock::time_point now) {
    while (!data.empty()) {
      if (preface_left_ > 0) {
        const std::size_t n = std::min(preface_left_, data.size());
        preface_left_ -= n;
        data.remove_prefix(n);
        continue;
      }
      if (have_ < head_.size()) {
        const std::size_t n = std::min(head_.size() - have_, data.size());
        std::copy_n(data.data(), n, head_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += n;
        data.remove_prefix(n);
        if (have_ == head_.size()) begin_frame(now);
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, data.size()));
      payload_left_ -= n;
      data.remove_prefix(n);
      if (payload_left_ == 0) end_frame();
    }
  }
  std::optional<Clock::time_point> open_since() const { return since_; }

 private:
  void begin_frame(Clock::time_point now) {
    payload_left_ = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
    const std::uint8_t type = head_[3];
    const bool block_frame = type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION;
    if ((type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE) && !since_) since_ = now;
    ends_block_ = block_frame && (head_[4] & NGHTTP2_FLAG_END_HEADERS);
    if (payload_left_ == 0) end_frame();
  }
  void end_frame() {
    have_ = 0;
    if (ends_block_) since_.reset();
    ends_block_ = false;
  }

  std::size_t preface_left_ = 24;  // the client preface comes first
  std::array<std::uint8_t, 9> head_{};
  std::size_t have_ = 0;
  std::uint32_t payload_left_ = 0;
  bool ends_block_ = false;
  std::optional<Clock::time_point> since_;
};

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& executor, BodyBudget* connection_budget,
           BodyBudget* process_budget, StreamPlace stream_place)
      : id(stream_id),
        place(std::move(stream_place)),
        connection_charge(connection_budget),
        process_charge(process_budget),
        body_event(executor),
        drained(executor) {}

  std::int32_t id;
  // Among the process's open streams until the last reference goes.
  StreamPlace place;
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> authority;
  bool headers_too_large = false;
  bool head_request = false;
  bool answered = false;  // the answer's head is submitted

  // The request body: bytes not yet handed to the handler. Until it asks for
  // them they are not consumed, so flow control holds the client back.
  std::string body;
  std::size_t unconsumed = 0;
  // The body's share of what its connection and the process hold of bodies:
  // the connection's until the hand-over, the process's until the handler
  // that holds the body returns.
  BodyCharge connection_charge;
  BodyCharge process_charge;
  bool handed_over = false;
  bool copies_refused = false;  // no room for the handler's copies of the body
  Clock::time_point head_at;
  bool refused = false;    // no room for the body: it was dropped as it came
  bool body_late = false;  // not whole within the body time limit
  bool reading = false;     // read_body is waiting: consume as it arrives
  bool discarding = false;  // the handler is past the body: drop what arrives
  std::size_t discarded = 0;
  bool stop_requested = false;
  bool body_taken = false;
  bool remote_closed = false;  // END_STREAM received
  bool closed = false;         // the stream is gone (answered, reset, or the connection ended)
  bool body_stalled = false;   // no body byte within the gap while the handler read
  Clock::time_point last_body_byte;
  Event body_event;

  // The answer body as nghttp2 pulls it: bytes up to out_reserved are in
  // DATA frames being made, up to out_offset they are written.
  std::string out;
  std::size_t out_reserved = 0;
  std::size_t out_offset = 0;
  bool out_done = false;
  bool answer_complete = false;  // END_STREAM sent
  Clock::time_point answered_at;
  // Since when the client holds the answer back (see held()), none of its
  // bytes taken since.
  std::optional<Clock::time_point> blocked_since;
  bool waits_for_room = false;  // its answer waits for the connection's bound
  Event drained;

  // Cancels the stream's task once the stream closed while it ran.
  asio::cancellation_signal cancel;
  bool task_running = false;
};

// The body's declared length, when it is a plain number.
std::optional<std::size_t> declared_length(const H2Stream& stream) {
  auto declared = stream.headers.get("content-length");
  if (!declared) return std::nullopt;
  std::size_t length = 0;
  auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
  if (ec != std::errc() || end != declared->data() + declared->size()) return std::nullopt;
  return length;
}

class H2Request final : public Request {
 public:
  H2Request(std::shared_ptr<H2Connection> connection, std::shared_ptr<H2Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}

  Protocol protocol() const override { return Protocol::Http2; }
  std::string_view method() const override { return stream_->method; }
  std::string_view target() const override { return stream_->target; }
  const Headers& headers() const override { return stream_->headers; }
  std::optional<std::string_view> authority() const override {
    if (!stream_->authority) return std::nullopt;
    return *stream_->authority;
  }
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) override;
  std::optional<BodyCharge> hold_copies(std::size_t bytes) override;

 private:
  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<H2Stream> stream_;
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)), shared_(std::move(shared)), write_event_(socket_.get_executor()) {}
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  bool start();
  asio::awaitable<void> run(std::string_view initial);
  asio::awaitable<std::expected<std::string, BodyError>> read_body(H2Stream& stream, std::size_t limit);
  std::optional<BodyCharge> hold_copies(H2Stream& stream, std::size_t bytes);

 private:
  asio::awaitable<void> read_loop(std::string initial);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watchdog();
  void start_streams();
  bool oversized_block(std::int32_t id);
  void refuse_trailers(std::int32_t id);
  void calm_down(const char* why);
  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> stream);
  void close_stream(const std::shared_ptr<H2Stream>& stream);
  // Whether the stream's answer must wait before its source is pulled again.
  bool answer_waits(H2Stream& stream);
  bool held(const H2Stream& stream);
  void answer_sent(std::size_t bytes);
  asio::awaitable<void> pump(H2Stream& stream, BodySource& source);
  bool receive(const char* data, std::size_t size);
  void apply_pending_consume();
  void flush() { write_event_.notify(); }
  // The source still to pump, if the answer has one.
  BodySource* submit_answer(H2Stream& stream, Response& response);
  void submit_status_only(H2Stream& stream, unsigned status);
  void consume(H2Stream& stream, std::size_t size);
  void stop_reading_body(H2Stream& stream);
  static void release_body(H2Stream& stream);
  void end_all_streams();
  void maybe_stop_body(H2Stream& stream, Clock::time_point now);
  H2Stream* find(std::int32_t id);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* self);
  static ssize_t read_answer(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void* self);
  static int send_answer_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                              nghttp2_data_source* source, void* self);

  tcp::socket socket_;
  std::shared_ptr<const ServerShared> shared_;
  BodyBudget body_budget_{shared_->options.max_connection_body_bytes};
  OpenStreams* open_streams_ =
      shared_->options.open_streams ? shared_->options.open_streams.get() : OpenStreams::process().get();
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Consumption noted inside nghttp2 callbacks, applied once they returned.
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  // Requests whose head came in the last read, started once the session returned.
  std::vector<std::int32_t> arrived_;
  // Streams refused in the last read: the process has too many open.
  std::vector<std::int32_t> refused_;
  // Streams whose trailers came over the header-block bound in the last read.
  std::vector<std::int32_t> oversized_trailers_;
  std::size_t running_handlers_ = 0;
  Event write_event_;
  std::string write_buffer_;
  bool writing_ = false;
  std::size_t unsent_answers_ = 0;  // answer bytes of all streams not yet in the write buffer
  std::size_t room_waiters_ = 0;
  HeaderBlockWatch header_block_;
  // Idle is counted from the last stream's start or end, not from frames
  // that carry nothing (PING, SETTINGS).
  Clock::time_point last_stream_event_ = Clock::now();
  Clock::time_point write_started_{};
  RateLimit empty_frames_{limits::max_empty_frames_per_second};
  ResetAllowance resets_{limits::max_stream_resets_burst, limits::stream_resets_per_second};
  unsigned oversized_blocks_ = 0;
  std::size_t block_bytes_ = 0;  // of the header block being received
  bool stop_reading_ = false;
  const char* calm_reason_ = nullptr;  // set in a callback, acted on after it
  bool dead_ = false;  // the socket is done: no more calls into the session
};

asio::awaitable<std::expected<std::string, BodyError>> H2Request::read_body(std::size_t limit) {
  return connection_->read_body(*stream_, limit);
}

std::optional<BodyCharge> H2Request::hold_copies(std::size_t bytes) { return connection_->hold_copies(*stream_, bytes); }

H2Connection* self_of(void* p) { return static_cast<H2Connection*>(p); }

// nghttp2 refuses a call only for a stream or session that is already gone
// or out of memory; the connection goes on, so a refusal is logged.
void checked(int rv, std::string_view what, std::int32_t stream_id) {
  if (rv != 0) TW_LOG(log::Level::Debug, kTarget, "{} on stream {} refused: {}", what, stream_id, nghttp2_strerror(rv));
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

// Headers that belong to one HTTP/1.1 connection and are forbidden in HTTP/2.
bool connection_specific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

bool H2Connection::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, send_answer_data);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  // Resets are counted here, refilled as time passes; nghttp2's own count
  // refills in whole seconds.
  nghttp2_option_set_stream_reset_rate_limit(option, std::numeric_limits<std::uint64_t>::max(), 0);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(stream_window)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0;
}

asio::awaitable<void> H2Connection::run(std::string_view initial) {
  co_await (read_loop(std::string(initial)) || write_loop() || watchdog());
  dead_ = true;
  end_all_streams();
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return;
}

// Wakes everything that waits on the stream; its handler and answer are
// cancelled, once the session has returned: a cancellation runs whatever the
// handler's pending operation does about it at once.
void H2Connection::close_stream(const std::shared_ptr<H2Stream>& stream) {
  release_body(*stream);
  const bool was_closed = std::exchange(stream->closed, true);
  if (!was_closed) answer_sent(stream->out.size() - stream->out_offset);
  stream->body_event.notify();
  stream->drained.notify();
  if (!was_closed && stream->task_running) {
    asio::post(socket_.get_executor(), [stream] {
      if (stream->task_running) stream->cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

void H2Connection::end_all_streams() {
  auto streams = std::move(streams_);
  for (auto& [id, stream] : streams) close_stream(stream);
}

void H2Connection::apply_pending_consume() {
  for (auto [id, n] : pending_consume_) checked(nghttp2_session_consume(session_, id, n), "flow control", id);
  pending_consume_.clear();
}

bool H2Connection::receive(const char* data, std::size_t size) {
  header_block_.feed(std::string_view(data, size), Clock::now());
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  apply_pending_consume();
  flush();
  if (calm_reason_ != nullptr) {
    calm_down(calm_reason_);
    return false;
  }
  if (rv < 0) {
    TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection failed: {}", nghttp2_strerror(static_cast<int>(rv)));
    // A GOAWAY goes out if the session can still send one.
    checked(nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR), "GOAWAY", 0);
    return false;
  }
  start_streams();
  return !stop_reading_;
}

void H2Connection::calm_down(const char* why) {
  TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection ended: {}", why);
  arrived_.clear();
  checked(nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM), "GOAWAY", 0);
  flush();
}

// Outside the session's callbacks: what a handler does may call into it.
void H2Connection::start_streams() {
  for (std::int32_t id : std::exchange(refused_, {})) {
    if (dead_) break;
    TW_LOG(log::Level::Debug, kTarget, "stream {} refused: {} streams open", id, open_streams_->limit());
    checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM), "RST_STREAM", id);
    flush();
  }
  auto arrived = std::move(arrived_);
  arrived_.clear();
  for (std::int32_t id : arrived) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->closed || dead_) continue;
    std::shared_ptr<H2Stream> stream = it->second;
    if (stream->headers_too_large) {
      if (!stream->remote_closed) stop_reading_body(*stream);
      submit_status_only(*stream, 431);
      if (oversized_block(id)) return;
      continue;
    }
    // Handlers of reset streams may still be finishing: they count too.
    if (running_handlers_ >= max_concurrent_streams) {
      if (int rv = nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM); rv != 0)
        TW_LOG(log::Level::Debug, kTarget, "cannot refuse stream {}: {}", id, nghttp2_strerror(rv));
      flush();
      continue;
    }
    ++running_handlers_;
    stream->task_running = true;
    // The completion holds the stream: the task's cancellation state lives in
    // the stream's signal until the task is wholly gone.
    asio::cancellation_slot slot = stream->cancel.slot();
    asio::co_spawn(socket_.get_executor(), serve_stream(stream),
                   asio::bind_cancellation_slot(slot, [stream](std::exception_ptr) {}));
  }
  for (std::int32_t id : std::exchange(oversized_trailers_, {})) {
    refuse_trailers(id);
    if (oversized_block(id)) return;
  }
}

// Counts a header block over the bound; at the last one allowed, a GOAWAY
// that still lets stream `id`'s answer out ends the connection and nothing
// more is read.
bool H2Connection::oversized_block(std::int32_t id) {
  if (++oversized_blocks_ < limits::max_oversized_header_blocks) return false;
  TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection ended: too many oversized header blocks");
  arrived_.clear();
  oversized_trailers_.clear();
  checked(nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0), "GOAWAY", id);
  flush();
  stop_reading_ = true;
  return true;
}

// Trailers over the bound end their request without them: 431 while the
// answer has not started, else a reset; the handler neither gets the body
// nor answers.
void H2Connection::refuse_trailers(std::int32_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end() || it->second->closed || dead_) return;  // answered and gone already
  std::shared_ptr<H2Stream> stream = it->second;
  if (stream->answered) {
    checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM), "RST_STREAM", id);
    flush();
  } else {
    submit_status_only(*stream, 431);
  }
  close_stream(stream);
}

// Ends the connection when the client holds it without using it: no stream
// for the idle time, a header block left unfinished past the head's
// deadline, or a socket that takes no bytes for the write gap; resets a
// stream whose answer the client holds back for the write gap, each from its
// own stall. A handler waiting on the upstream is neither.
asio::awaitable<void> H2Connection::watchdog() {
  const ServerOptions& o = shared_->options;
  const auto shortest = std::min({o.idle_timeout, o.head_timeout, o.body_gap_timeout, o.write_gap_timeout, o.body_timeout});
  const auto tick = std::max<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10));
  asio::steady_timer timer(socket_.get_executor());
  bool closing = false;  // a GOAWAY is on its way; the writer ends the connection after it
  std::vector<std::shared_ptr<H2Stream>> stalled;
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || dead_) co_return;
    const auto now = Clock::now();
    if (writing_ && now - write_started_ > o.write_gap_timeout) {
      TW_LOG(log::Level::Debug, kTarget, "HTTP/2 client took no bytes for {} ms: dropped", o.write_gap_timeout.count());
      co_return;
    }
    if (closing) continue;
    const char* close_why = nullptr;
    if (const auto since = header_block_.open_since(); since && now - *since > o.head_timeout) {
      close_why = "a header block left unfinished";
    } else if (streams_.empty() && running_handlers_ == 0 && now - last_stream_event_ > o.idle_timeout) {
      close_why = "idle";
    }
    if (close_why != nullptr) {
      TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection closed: {}", close_why);
      checked(nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR), "GOAWAY", 0);
      flush();
      closing = true;
      continue;
    }
    for (auto& [id, stream] : streams_) {
      if (stream->reading && now - stream->last_body_byte > o.body_gap_timeout) {
        stream->body_stalled = true;
        stream->body_event.notify();
      }
      if (!stream->remote_closed && !stream->discarding && !stream->body_late && stream->head_at != Clock::time_point{} &&
          now - stream->head_at > o.body_timeout) {
        stream->body_late = true;
        stream->body_event.notify();
      }
      if (stream->answer_complete && !stream->remote_closed && !stream->stop_requested) {
        maybe_stop_body(*stream, now);
        if (stream->stop_requested) flush();
      }
      if (!held(*stream)) {
        stream->blocked_since.reset();
        continue;
      }
      if (!stream->blocked_since) stream->blocked_since = now;
      if (now - *stream->blocked_since > o.write_gap_timeout) stalled.push_back(stream);
    }
    // Reset once all are judged: what a reset gives back wakes streams that
    // waited for the connection's bound, which are held still.
    for (const auto& stream : stalled) {
      TW_LOG(log::Level::Debug, kTarget, "HTTP/2 client took none of stream {}'s answer for {} ms: reset", stream->id,
             o.write_gap_timeout.count());
      checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL), "RST_STREAM", stream->id);
      // Its task and answer source end now, not once the reset is written.
      close_stream(stream);
    }
    if (!stalled.empty()) flush();
    stalled.clear();
  }
}

asio::awaitable<void> H2Connection::read_loop(std::string initial) {
  // Once nothing more is to be read, only the writer has work left (a
  // GOAWAY, the last answers); it ends the connection when done.
  if (!receive(initial.data(), initial.size())) {
    co_await wait_until_cancelled();
    co_return;
  }
  std::array<char, 16 * 1024> buffer;
  while (nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection closed: {}", ec.message());
      co_return;
    }
    if (!receive(buffer.data(), n)) break;
  }
  co_await wait_until_cancelled();
  co_return;
}

asio::awaitable<void> H2Connection::write_loop() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    write_buffer_.clear();
    while (write_buffer_.size() < write_batch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        TW_LOG(log::Level::Debug, kTarget, "HTTP/2 send failed: {}", nghttp2_strerror(static_cast<int>(n)));
        co_return;
      }
      if (n == 0) {
        // Streams closed while sending may have left bytes to give back.
        if (pending_consume_.empty()) break;
        apply_pending_consume();
        continue;
      }
      write_buffer_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (write_buffer_.empty()) {
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      // Reading stopped after a GOAWAY: done once the last answers are out.
      if (stop_reading_ && streams_.empty() && !nghttp2_session_want_write(session_)) co_return;
      co_await write_event_.wait();
      if (state.cancelled() != asio::cancellation_type::none) co_return;
      continue;
    }
    writing_ = true;
    write_started_ = Clock::now();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (ec) co_return;
  }
  co_return;
}

H2Stream* H2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Connection::consume(H2Stream& stream, std::size_t size) {
  if (size == 0 || dead_) return;
  checked(nghttp2_session_consume(session_, stream.id, size), "flow control", stream.id);
  flush();
}

void H2Connection::release_body(H2Stream& stream) {
  std::string().swap(stream.body);
  stream.connection_charge.release();
  // A body handed over is the handler's: it stays charged until the handler returns.
  if (!stream.handed_over) stream.process_charge.release();
}

std::optional<BodyCharge> H2Connection::hold_copies(H2Stream& stream, std::size_t bytes) {
  BodyCharge charge(shared_->options.body_budget.get());
  if (charge.cover(bytes)) return charge;
  stream.copies_refused = true;
  return std::nullopt;
}

// The handler will not read (more of) the body: release what is held and
// drop what still comes.
void H2Connection::stop_reading_body(H2Stream& stream) {
  stream.discarding = true;
  stream.reading = false;
  release_body(stream);
  std::size_t held = std::exchange(stream.unconsumed, 0);
  consume(stream, held);
}

asio::awaitable<std::expected<std::string, BodyError>> H2Connection::read_body(H2Stream& stream, std::size_t limit) {
  if (stream.body_taken) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body was already read"});
  stream.body_taken = true;
  auto too_large = [&] {
    stop_reading_body(stream);
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, fmt::format("request body over {} bytes", limit)});
  };
  if (auto length = declared_length(stream); length && *length > limit) co_return too_large();
  if (!stream.remote_closed && !stream.closed && !dead_ && iequals(stream.headers.get("expect").value_or(""), "100-continue")) {
    std::string status = ":status", value = "100";
    nghttp2_nv nv = make_nv(status, value);
    checked(nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr), "100 Continue", stream.id);
    flush();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  stream.reading = true;
  stream.last_body_byte = Clock::now();
  consume(stream, std::exchange(stream.unconsumed, 0));
  for (;;) {
    if (stream.refused) {
      stream.reading = false;
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "no room for the request body: too many are held"});
    }
    if (stream.body.size() > limit) co_return too_large();
    if (stream.remote_closed) break;
    if (stream.closed || dead_) {
      stream.reading = false;
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "the stream closed before the body ended"});
    }
    if (stream.body_stalled || stream.body_late) {
      stop_reading_body(stream);
      co_return std::unexpected(
          BodyError{BodyError::Kind::Io, stream.body_late ? "the request body took too long" : "the request body stalled"});
    }
    co_await stream.body_event.wait();
    if (state.cancelled() != asio::cancellation_type::none) {
      stream.reading = false;
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request was cancelled"});
    }
  }
  stream.reading = false;
  std::string body = std::move(stream.body);
  stream.handed_over = true;
  release_body(stream);
  co_return body;
}

void H2Connection::submit_status_only(H2Stream& stream, unsigned status) {
  std::string name = ":status", value = std::to_string(status);
  nghttp2_nv nv = make_nv(name, value);
  checked(nghttp2_submit_response(session_, stream.id, &nv, 1, nullptr), "answer", stream.id);
  stream.answered = true;
  flush();
}

BodySource* H2Connection::submit_answer(H2Stream& stream, Response& response) {
  const unsigned status = sendable_status(response);
  const bool no_body = stream.head_request || bodiless_status(status);
  auto* bytes = std::get_if<std::string>(&response.body);

  // Names and values live here until nghttp2 has copied them.
  std::vector<std::string> texts;
  texts.reserve(2 * response.headers.size() + 4);
  texts.push_back(":status");
  texts.push_back(std::to_string(status));
  for (const auto& header : response.headers) {
    if (!sendable_header(header)) {
      TW_LOG(log::Level::Debug, kTarget, "answer header {:?} dropped: not valid on the wire", header.name);
      continue;
    }
    std::string name = lower(header.name);
    if (connection_specific(name) || name == "content-length") continue;
    texts.push_back(std::move(name));
    texts.push_back(header.value);
  }
  if (bytes && !bodiless_status(status)) {
    texts.push_back("content-length");
    texts.push_back(std::to_string(bytes->size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(texts.size() / 2);
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) nva.push_back(make_nv(texts[i], texts[i + 1]));

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer;
  if (bytes && !no_body) {
    stream.out = std::move(*bytes);
    stream.out_done = true;
    unsent_answers_ += stream.out.size();
  }
  checked(nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider), "answer", stream.id);
  stream.answered = true;
  stream.blocked_since = Clock::now();
  flush();
  auto* source = std::get_if<std::unique_ptr<BodySource>>(&response.body);
  return source != nullptr && !no_body ? source->get() : nullptr;
}

bool H2Connection::answer_waits(H2Stream& stream) {
  if (stream.closed || dead_) return false;
  const std::size_t unsent = stream.out.size() - stream.out_offset;
  if (unsent >= answer_high_water) return true;
  if (unsent_answers_ >= shared_->options.max_connection_answer_bytes) {
    if (!std::exchange(stream.waits_for_room, true)) ++room_waiters_;
    if (!stream.blocked_since) stream.blocked_since = Clock::now();
    return true;
  }
  // Bytes that no window lets out: pulling more would only pile them up.
  if (stream.out.size() > stream.out_reserved) {
    const std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(session_, stream.id),
                                         nghttp2_session_get_remote_window_size(session_));
    if (window <= 0) return true;
  }
  return false;
}

// Bytes of the stream's answer wait unsent, it waits for the connection's
// bound, or its window is closed: the client takes none of it. A window
// closed with nothing of the answer left to send counts too, not the
// connection's window (other streams close that).
bool H2Connection::held(const H2Stream& stream) {
  if (!stream.answered || stream.answer_complete || stream.closed) return false;
  if (stream.out_offset < stream.out.size() || stream.waits_for_room) return true;
  return nghttp2_session_get_stream_remote_window_size(session_, stream.id) <= 0;
}

void H2Connection::answer_sent(std::size_t bytes) {
  unsent_answers_ -= std::min(bytes, unsent_answers_);
  if (room_waiters_ == 0 || unsent_answers_ >= shared_->options.max_connection_answer_bytes) return;
  room_waiters_ = 0;
  for (auto& [id, stream] : streams_) {
    (void)id;
    if (stream->waits_for_room) {
      stream->waits_for_room = false;
      stream->drained.notify();
    }
  }
}

asio::awaitable<void> H2Connection::pump(H2Stream& stream, BodySource& source) {
  for (;;) {
    while (answer_waits(stream)) co_await stream.drained.wait();
    if (stream.closed || dead_) co_return;
    auto piece = co_await source.next();
    if (stream.closed || dead_) co_return;
    if (!piece) {
      TW_LOG(log::Level::Debug, kTarget, "answer body failed, resetting stream {}: {}", stream.id, piece.error());
      // What came before the failure goes out first.
      while (!stream.closed && !dead_ && stream.out.size() > stream.out_offset) co_await stream.drained.wait();
      if (stream.closed || dead_) co_return;
      checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR), "RST_STREAM", stream.id);
      flush();
      co_return;
    }
    if (!*piece) {
      stream.out_done = true;
    } else {
      stream.out.append(**piece);
      unsent_answers_ += (*piece)->size();
      if (!stream.blocked_since) stream.blocked_since = Clock::now();
    }
    checked(nghttp2_session_resume_data(session_, stream.id), "resuming the answer", stream.id);
    flush();
    if (stream.out_done) co_return;
  }
  co_return;
}

// The handler and the answer run until done or until the stream closes,
// which cancels them.
asio::awaitable<void> H2Connection::serve_stream(std::shared_ptr<H2Stream> stream) {
  auto self = shared_from_this();
  bool settled = false;  // the answer ended, completely or with a reset
  try {
    H2Request request(self, stream);
    Response response = co_await call_handler(*shared_, request);
    stream->process_charge.release();  // the handler held the body until now
    if ((stream->refused && stream->body_taken) || stream->copies_refused) {
      // No room for the body is the server's answer, whatever the handler made of it.
      response = Response();
      response.status = 503;
    }
    if (!stream->closed && !dead_) {
      // The body is of no more use once the answer is decided.
      if (!stream->remote_closed) stop_reading_body(*stream);
      BodySource* source = submit_answer(*stream, response);
      if (source != nullptr) co_await pump(*stream, *source);
      settled = true;
    }
  } catch (const std::exception& e) {
    TW_LOG(log::Level::Debug, kTarget, "stream {} ended: {}", stream->id, e.what());
  }
  if (!settled && !stream->closed && !dead_) {
    checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR), "RST_STREAM", stream->id);
    flush();
  }
  stream->task_running = false;
  --running_handlers_;
  last_stream_event_ = Clock::now();
  co_return;
}

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  auto* self = self_of(p);
  self->block_bytes_ = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // Past the process's bound a stream is refused before anything of it is
  // kept; a connection without streams still gets one.
  if (!self->open_streams_->take()) {
    if (!self->streams_.empty() || self->running_handlers_ > 0) {
      self->refused_.push_back(frame->hd.stream_id);
      return 0;
    }
    self->open_streams_->take_anyway();
  }
  StreamPlace place(self->open_streams_);
  auto stream = std::make_shared<H2Stream>(frame->hd.stream_id, self->socket_.get_executor(), &self->body_budget_,
                                           self->shared_->options.body_budget.get(), std::move(place));
  checked(nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get()), "stream data", frame->hd.stream_id);
  self->streams_[frame->hd.stream_id] = std::move(stream);
  self->last_stream_event_ = Clock::now();
  return 0;
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                            std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                            void* p) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* self = self_of(p);
  // Counted as HPACK counts a header list's size, trailers too. Past the
  // bound nothing is kept; far past it (a block of references to one large
  // table entry costs a byte each to send, and the session checks every
  // field it hands over) the connection ends at once.
  const std::size_t bound = self->shared_->options.max_header_bytes;
  self->block_bytes_ += namelen + valuelen + 32;
  if (self->block_bytes_ > oversized_block_cutoff * bound) {
    self->calm_reason_ = "a header block far over its bound";
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped, counted in on_frame_recv
  H2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr || stream->headers_too_large) return 0;
  if (self->block_bytes_ > bound) {
    stream->headers_too_large = true;
    return 0;
  }
  std::string_view name(reinterpret_cast<const char*>(name_data), namelen);
  std::string_view value(reinterpret_cast<const char*>(value_data), valuelen);
  if (name == ":method") {
    stream->method = value;
  } else if (name == ":path") {
    stream->target = value;
  } else if (name == ":authority") {
    stream->authority = std::string(value);
  } else if (!name.starts_with(':')) {
    stream->headers.append(std::string(name), std::string(value));
  }
  return 0;
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  auto* self = self_of(p);
  const bool empty_frame = (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 &&
                            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) ||
                           ((frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
                            !(frame->hd.flags & NGHTTP2_FLAG_ACK));
  if (empty_frame && self->empty_frames_.exceeded(Clock::now())) {
    self->calm_reason_ = "a flood of frames without content";
    return 0;
  }
  // Our SETTINGS taken: the client is set up (an ACK comes only once for each).
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self->last_stream_event_ = Clock::now();
  if (frame->hd.type == NGHTTP2_RST_STREAM && !self->resets_.take(Clock::now())) {
    self->calm_reason_ = "too many streams reset";
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST &&
      self->block_bytes_ > self->shared_->options.max_header_bytes) {
    // Trailers over the bound: their request does not end well, whatever
    // END_STREAM says; it is answered once the session has returned.
    self->oversized_trailers_.push_back(frame->hd.stream_id);
    return 0;
  }
  H2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_closed = true;
    stream->body_event.notify();
  }
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;

  stream->head_at = Clock::now();
  if (!stream->headers_too_large) {
    if (stream->authority && !stream->headers.contains("host")) stream->headers.append("host", *stream->authority);
    stream->head_request = stream->method == "HEAD";
  }
  self->arrived_.push_back(stream->id);
  return 0;
}

int H2Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t len, void* p) {
  auto* self = self_of(p);
  H2Stream* stream = self->find(stream_id);
  if (stream == nullptr || stream->discarding) {
    self->pending_consume_.emplace_back(stream_id, len);
    if (stream != nullptr) {
      stream->discarded += len;
      self->maybe_stop_body(*stream, Clock::now());
    }
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), len);
  stream->last_body_byte = Clock::now();
  if (stream->reading) {
    self->pending_consume_.emplace_back(stream_id, len);
    stream->body_event.notify();
  } else {
    stream->unconsumed += len;
  }
  // The buffer grows with the bytes that came, never ahead of them to a
  // declared length, and is charged for all the room it takes.
  if (!stream->connection_charge.cover(stream->body) || !stream->process_charge.cover(stream->body)) {
    TW_LOG(log::Level::Debug, kTarget, "stream {}: no room for its request body, dropped", stream_id);
    stream->refused = true;
    stream->discarding = true;
    release_body(*stream);
    self->pending_consume_.emplace_back(stream_id, std::exchange(stream->unconsumed, 0));
    stream->body_event.notify();
  }
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  auto* self = self_of(p);
  if (H2Stream* stream = self->find(frame->hd.stream_id)) {
    stream->answer_complete = true;
    stream->answered_at = Clock::now();
    self->maybe_stop_body(*stream, stream->answered_at);
  }
  return 0;
}

// The answer is complete while the body is still open: the client is asked
// to stop sending it, without an error, so that the stream closes and the
// connection can become idle. At once when the body had stalled or run past
// its time; else once much more of it came, or none for the body gap (a
// client still sending a small rest may take a reset as a failure).
void H2Connection::maybe_stop_body(H2Stream& stream, Clock::time_point now) {
  if (!stream.answer_complete || stream.remote_closed || stream.stop_requested || stream.closed) return;
  const bool silent = now - std::max(stream.last_body_byte, stream.answered_at) > shared_->options.body_gap_timeout;
  if (stream.body_stalled || stream.body_late || stream.discarded > discard_limit || silent) {
    stream.stop_requested = true;
    checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR), "RST_STREAM", stream.id);
  }
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  self->last_stream_event_ = Clock::now();
  if (stream->unconsumed > 0) self->pending_consume_.emplace_back(stream_id, std::exchange(stream->unconsumed, 0));
  if (error_code != NGHTTP2_NO_ERROR) {
    TW_LOG(log::Level::Debug, kTarget, "stream {} closed: {}", stream_id, nghttp2_http2_strerror(error_code));
  }
  self->close_stream(stream);
  return 0;
}

// The answer's bytes go out through send_answer_data, straight from the
// stream's buffer into the write buffer.
ssize_t H2Connection::read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream->out.size() - stream->out_reserved);
  stream->out_reserved += n;
  if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->out_reserved == stream->out.size()) {
    if (stream->out_done) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

int H2Connection::send_answer_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd,
                                   std::size_t length, nghttp2_data_source* source, void* p) {
  auto* self = self_of(p);
  auto* stream = static_cast<H2Stream*>(source->ptr);
  std::string& out = self->write_buffer_;
  out.append(reinterpret_cast<const char*>(framehd), 9);
  const std::size_t padding = frame->data.padlen;
  if (padding > 0) out.push_back(static_cast<char>(padding - 1));
  out.append(stream->out, stream->out_offset, length);
  if (padding > 1) out.append(padding - 1, '\0');
  stream->out_offset += length;
  stream->blocked_since = Clock::now();
  // A stream reset for its stall gave back all it held when it closed.
  if (!stream->closed) self->answer_sent(length);
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
    stream->out_reserved = 0;
    stream->drained.notify();
  }
  return 0;
}

}  // namespace

}  // namespace tarnwick::http::detail

namespace tarnwick::http {

std::shared_ptr<OpenStreams> OpenStreams::process() {
  static const auto streams = std::make_shared<OpenStreams>(limits::max_open_streams);
  return streams;
}

}  // namespace tarnwick::http

namespace tarnwick::http::detail {

asio::awaitable<void> serve_h2(tcp::socket socket, std::string_view initial, std::shared_ptr<const ServerShared> shared) {
  auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(shared));
  if (!connection->start()) {
    log::error(kTarget, "HTTP/2 session could not be set up");
    co_return;
  }
  co_await connection->run(initial);
  co_return;
}

}  // namespace tarnwick::http::detail
