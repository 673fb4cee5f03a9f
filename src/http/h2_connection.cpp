// The HTTP/2 side of the server: one connection's loops (reading, writing,
// keeping its deadlines on one timer), starting and serving its streams,
// reading request bodies and submitting answers. Everything of one
// connection runs on its thread; nghttp2's callbacks (h2_callbacks.cpp) only
// record what came, and what they record is acted on here once the session
// has returned. A stream's task ends by a cancellation when its stream closes.
#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "http/h2_connection.hpp"
#include "log/log.hpp"
#include "text/ascii.hpp"

namespace tarnwick::http::detail {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using text::iequals;

constexpr std::uint32_t max_concurrent_streams = limits::max_concurrent_streams;
// A streamed answer is pulled from its source only while less than this
// waits unsent, while the connection's bound is not reached, and while what
// it has is not held back by flow control alone.
constexpr std::size_t answer_high_water = 64 * 1024;
constexpr std::size_t write_batch = 64 * 1024;
// A request body nobody reads is dropped as it comes; past this much, once
// the answer is complete, the client is asked to stop sending it.
constexpr std::size_t discard_limit = 1024 * 1024;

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
  asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) override {
    return connection_->read_body(*stream_, limit);
  }
  std::optional<BodyCharge> hold_copies(std::size_t bytes) override { return connection_->hold_copies(*stream_, bytes); }

 private:
  std::shared_ptr<H2Connection> connection_;
  std::shared_ptr<H2Stream> stream_;
};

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

}  // namespace

H2Connection::H2Connection(tcp::socket socket, std::shared_ptr<const ServerShared> shared)
    : socket_(std::move(socket)),
      shared_(std::move(shared)),
      body_budget_(shared_->options.max_connection_body_bytes),
      open_streams_(shared_->options.open_streams ? shared_->options.open_streams.get() : OpenStreams::process().get()),
      write_event_(socket_.get_executor()),
      deadlines_(socket_.get_executor()),
      block_bytes_(shared_->options.max_header_bytes, limits::max_oversized_header_blocks) {}

H2Connection::~H2Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

// --- loops ------------------------------------------------------------------

asio::awaitable<void> H2Connection::run(std::string_view initial) {
  deadlines_.due(last_stream_event_ + shared_->options.idle_timeout);
  co_await (read_loop(std::string(initial)) || write_loop() || keep_deadlines());
  dead_ = true;
  end_all_streams();
  boost::system::error_code ignored;
  socket_.close(ignored);
  co_return;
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

bool H2Connection::receive(const char* data, std::size_t size) {
  header_block_.feed(std::string_view(data, size), Clock::now());
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  apply_pending_consume();
  stop_bodies();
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
  deadlines_.due(next_deadline());
  return !stop_reading_;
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
      // Answers that went out may ask their bodies to stop.
      const bool stopped = stop_bodies();
      if (n == 0) {
        // Streams closed while sending may have left bytes to give back.
        if (pending_consume_.empty() && !stopped) break;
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
    deadlines_.due(write_started_ + shared_->options.write_gap_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), asio::as_tuple(asio::use_awaitable));
    writing_ = false;
    if (ec) co_return;
  }
  co_return;
}

void H2Connection::apply_pending_consume() {
  for (auto [id, n] : pending_consume_) checked(nghttp2_session_consume(session_, id, n), "flow control", id);
  pending_consume_.clear();
}

// Streams whose answer went out, or whose dropped body grew, since the last look.
bool H2Connection::stop_bodies() {
  if (body_checks_.empty()) return false;
  const auto now = Clock::now();
  bool stopped = false;
  for (std::int32_t id : std::exchange(body_checks_, {})) {
    H2Stream* stream = find(id);
    if (stream == nullptr || stream->body_state.is(BodyState::StopAsked)) continue;
    maybe_stop_body(*stream, now);
    stopped = stopped || stream->body_state.is(BodyState::StopAsked);
  }
  return stopped;
}

void H2Connection::calm_down(const char* why) {
  TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection ended: {}", why);
  arrived_.clear();
  checked(nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM), "GOAWAY", 0);
  flush();
}

// --- streams ----------------------------------------------------------------

H2Stream* H2Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void H2Connection::reset(H2Stream& stream, std::uint32_t code) {
  checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, code), "RST_STREAM", stream.id);
}

// Outside the session's callbacks: what a handler does may call into it.
void H2Connection::start_streams() {
  for (std::int32_t id : std::exchange(refused_, {})) {
    TW_LOG(log::Level::Debug, kTarget, "stream {} refused: {} streams open", id, open_streams_->limit());
    checked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM), "RST_STREAM", id);
    flush();
  }
  for (std::int32_t id : std::exchange(arrived_, {})) {
    auto it = streams_.find(id);
    if (it == streams_.end() || it->second->closed) continue;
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
    stream->task.move(TaskState::Running);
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
  const Verdict verdict = block_bytes_.oversized();
  if (verdict) return false;
  TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection ended: {}", verdict.reason);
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
  if (it == streams_.end() || it->second->closed) return;  // answered and gone already
  std::shared_ptr<H2Stream> stream = it->second;
  if (stream->answered()) {
    reset(*stream, NGHTTP2_ENHANCE_YOUR_CALM);
    flush();
  } else {
    submit_status_only(*stream, 431);
  }
  close_stream(stream);
}

// Wakes everything that waits on the stream; its handler and answer are
// cancelled, once the session has returned: a cancellation runs whatever the
// handler's pending operation does about it at once.
void H2Connection::close_stream(const std::shared_ptr<H2Stream>& stream) {
  release_body(*stream);
  const bool was_closed = std::exchange(stream->closed, true);
  if (!was_closed) answer_sent(stream->answer.unsent());
  stream->body_event.notify();
  stream->answer.drained().notify();
  if (!was_closed && stream->task.is(TaskState::Running)) {
    asio::post(socket_.get_executor(), [stream] {
      if (stream->task.is(TaskState::Running)) stream->cancel.emit(asio::cancellation_type::terminal);
    });
  }
}

void H2Connection::end_all_streams() {
  auto streams = std::move(streams_);
  for (auto& [id, stream] : streams) close_stream(stream);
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
    if ((stream->body_state.is(BodyState::Refused) && stream->body_asked) || stream->copies_refused) {
      // No room for the body is the server's answer, whatever the handler made of it.
      response = Response();
      response.status = 503;
    }
    if (!stream->closed) {
      // The body is of no more use once the answer is decided.
      if (!stream->remote_closed) stop_reading_body(*stream);
      BodySource* source = submit_answer(*stream, response);
      if (source != nullptr) co_await pump(*stream, *source);
      settled = true;
    }
  } catch (const std::exception& e) {
    TW_LOG(log::Level::Debug, kTarget, "stream {} ended: {}", stream->id, e.what());
  }
  if (!settled && !stream->closed) {
    reset(*stream, NGHTTP2_INTERNAL_ERROR);
    flush();
  }
  stream->task.move(TaskState::Done);
  --running_handlers_;
  last_stream_event_ = Clock::now();
  if (streams_.empty() && running_handlers_ == 0) deadlines_.due(last_stream_event_ + shared_->options.idle_timeout);
  co_return;
}

// --- request bodies -----------------------------------------------------------

void H2Connection::consume(H2Stream& stream, std::size_t size) {
  if (size == 0 || dead_) return;
  checked(nghttp2_session_consume(session_, stream.id, size), "flow control", stream.id);
  flush();
}

void H2Connection::release_body(H2Stream& stream) {
  std::string().swap(stream.body);
  stream.connection_charge.release();
  // A body handed over is the handler's: it stays charged until the handler returns.
  if (!stream.body_state.is(BodyState::HandedOver)) stream.process_charge.release();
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
  if (stream.body_pending()) stream.body_state.move(BodyState::Discarded);
  release_body(stream);
  consume(stream, std::exchange(stream.unconsumed, 0));
}

asio::awaitable<std::expected<std::string, BodyError>> H2Connection::read_body(H2Stream& stream, std::size_t limit) {
  if (stream.body_asked) co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request body was already read"});
  stream.body_asked = true;
  auto too_large = [&] {
    stop_reading_body(stream);
    return std::unexpected(BodyError{BodyError::Kind::TooLarge, fmt::format("request body over {} bytes", limit)});
  };
  if (auto length = declared_length(stream); length && *length > limit) co_return too_large();
  if (!stream.remote_closed && !stream.closed && iequals(stream.headers.get("expect").value_or(""), "100-continue")) {
    std::string status = ":status", value = "100";
    nghttp2_nv nv = make_nv(status, value);
    checked(nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, &nv, 1, nullptr), "100 Continue", stream.id);
    flush();
  }
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (stream.body_state.is(BodyState::Buffering)) {
    stream.body_state.move(BodyState::Reading);
    stream.last_body_byte = Clock::now();
    deadlines_.due(stream.last_body_byte + shared_->options.body_gap_timeout);
    consume(stream, std::exchange(stream.unconsumed, 0));
  }
  for (;;) {
    if (stream.body_state.is(BodyState::Refused))
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "no room for the request body: too many are held"});
    if (stream.body.size() > limit) co_return too_large();
    if (stream.remote_closed) break;
    if (stream.closed) {
      stop_reading_body(stream);
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "the stream closed before the body ended"});
    }
    if (stream.body_expired) {
      const bool late = stream.body_expired == Deadline::Body;
      stop_reading_body(stream);
      co_return std::unexpected(
          BodyError{BodyError::Kind::Io, late ? "the request body took too long" : "the request body stalled"});
    }
    co_await stream.body_event.wait();
    if (state.cancelled() != asio::cancellation_type::none) {
      stop_reading_body(stream);
      co_return std::unexpected(BodyError{BodyError::Kind::Io, "the request was cancelled"});
    }
  }
  std::string body = std::move(stream.body);
  stream.body_state.move(BodyState::HandedOver);
  release_body(stream);
  co_return body;
}

// The answer is complete while the body is still open: the client is asked
// to stop sending it, without an error, so that the stream closes and the
// connection can become idle. At once when the body had stalled or run past
// its time; else once much more of it came, or none for the body gap (a
// client still sending a small rest may take a reset as a failure).
void H2Connection::maybe_stop_body(H2Stream& stream, Clock::time_point now) {
  if (!stream.answer_complete() || stream.remote_closed || stream.body_state.is(BodyState::StopAsked) || stream.closed)
    return;
  const bool silent = now - std::max(stream.last_body_byte, stream.answered_at) >= shared_->options.body_gap_timeout;
  if (stream.body_expired || stream.discarded > discard_limit || silent) {
    stream.body_state.move(BodyState::StopAsked);
    reset(stream, NGHTTP2_NO_ERROR);
  }
}

// --- answers ------------------------------------------------------------------

void H2Connection::submit_status_only(H2Stream& stream, unsigned status) {
  std::string name = ":status", value = std::to_string(status);
  nghttp2_nv nv = make_nv(name, value);
  stream.answer_state.move(AnswerState::LastQueued);
  checked(nghttp2_submit_response(session_, stream.id, &nv, 1, nullptr), "answer", stream.id);
  flush();
}

BodySource* H2Connection::submit_answer(H2Stream& stream, Response& response) {
  const unsigned status = sendable_status(response);
  const bool no_body = stream.head_request || bodiless_status(status);
  auto* bytes = std::get_if<std::string>(&response.body);
  auto* source = std::get_if<std::unique_ptr<BodySource>>(&response.body);
  const bool streamed = source != nullptr && !no_body;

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
    stream.answer.assign(std::move(*bytes));
    unsent_answers_ += stream.answer.size();
  }
  stream.answer_state.move(streamed ? AnswerState::Streaming : AnswerState::LastQueued);
  checked(nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), no_body ? nullptr : &provider), "answer", stream.id);
  stream.blocked_since = Clock::now();
  deadlines_.due(*stream.blocked_since + shared_->options.write_gap_timeout);
  flush();
  return streamed ? source->get() : nullptr;
}

bool H2Connection::answer_waits(H2Stream& stream) {
  if (stream.closed) return false;
  if (stream.answer.unsent() >= answer_high_water) return true;
  if (unsent_answers_ >= shared_->options.max_connection_answer_bytes) {
    if (!stream.answer_state.is(AnswerState::WaitingForRoom)) {
      note_stall(stream);
      stream.answer_state.move(AnswerState::WaitingForRoom);
      ++room_waiters_;
    }
    return true;
  }
  // Bytes that no window lets out: pulling more would only pile them up.
  if (stream.answer.has_unreserved()) {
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
bool H2Connection::held(const H2Stream& stream) const {
  if (!stream.answered() || stream.answer_complete() || stream.closed) return false;
  if (stream.answer.unsent() > 0 || stream.answer_state.is(AnswerState::WaitingForRoom)) return true;
  return nghttp2_session_get_stream_remote_window_size(session_, stream.id) <= 0;
}

void H2Connection::note_stall(H2Stream& stream) {
  if (stream.blocked_since) return;
  stream.blocked_since = Clock::now();
  deadlines_.due(*stream.blocked_since + shared_->options.write_gap_timeout);
}

void H2Connection::answer_sent(std::size_t bytes) {
  unsent_answers_ -= std::min(bytes, unsent_answers_);
  if (room_waiters_ == 0 || unsent_answers_ >= shared_->options.max_connection_answer_bytes) return;
  room_waiters_ = 0;
  for (auto& [id, stream] : streams_) {
    if (stream->answer_state.is(AnswerState::WaitingForRoom)) {
      stream->answer_state.move(AnswerState::Streaming);
      stream->answer.drained().notify();
    }
  }
}

asio::awaitable<void> H2Connection::pump(H2Stream& stream, BodySource& source) {
  for (;;) {
    while (answer_waits(stream)) co_await stream.answer.drained().wait();
    if (stream.closed) co_return;
    // While the source is awaited with nothing of the answer held back, the
    // client holds nothing: its stall's clock stops meanwhile.
    const bool idle = !held(stream);
    const auto pulled_at = Clock::now();
    auto piece = co_await source.next();
    if (stream.closed) co_return;
    if (idle && stream.blocked_since) *stream.blocked_since += Clock::now() - pulled_at;
    if (!piece) {
      TW_LOG(log::Level::Debug, kTarget, "answer body failed, resetting stream {}: {}", stream.id, piece.error());
      // What came before the failure goes out first.
      while (!stream.closed && stream.answer.unsent() > 0) co_await stream.answer.drained().wait();
      if (stream.closed) co_return;
      reset(stream, NGHTTP2_INTERNAL_ERROR);
      flush();
      co_return;
    }
    if (!*piece) {
      stream.answer_state.move(AnswerState::LastQueued);
    } else {
      note_stall(stream);
      stream.answer.append(**piece);
      unsent_answers_ += (*piece)->size();
    }
    checked(nghttp2_session_resume_data(session_, stream.id), "resuming the answer", stream.id);
    flush();
    if (stream.last_queued()) co_return;
  }
  co_return;
}

}  // namespace tarnwick::http::detail

namespace tarnwick::http {

std::shared_ptr<OpenStreams> OpenStreams::process() {
  static const auto streams = std::make_shared<OpenStreams>(limits::max_open_streams);
  return streams;
}

namespace detail {

asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::string_view initial,
                               std::shared_ptr<const ServerShared> shared) {
  auto connection = std::make_shared<H2Connection>(std::move(socket), std::move(shared));
  if (!connection->start()) {
    log::error(kTarget, "HTTP/2 session could not be set up");
    co_return;
  }
  co_await connection->run(initial);
  co_return;
}

}  // namespace detail

}  // namespace tarnwick::http
