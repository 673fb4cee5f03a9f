// nghttp2's callbacks of the HTTP/2 server and the session they are set on.
// They run inside nghttp2_session_mem_recv and _mem_send, so they only
// record what arrived or went out: the streams, their heads and bodies,
// what the guards say, and what the connection is to do about it once the
// session has returned. Answer bytes go from a stream's queue straight into
// the write buffer.
#include <algorithm>
#include <limits>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>

#include "http/h2_connection.hpp"
#include "log/log.hpp"

namespace tarnwick::http::detail {

namespace {

constexpr std::uint32_t max_concurrent_streams = limits::max_concurrent_streams;
// Request body bytes a stream may send before its handler reads them.
constexpr std::int32_t stream_window = 256 * 1024;
constexpr std::int32_t connection_window = 16 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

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

void checked(int rv, std::string_view what, std::int32_t stream_id) {
  if (rv != 0) TW_LOG(log::Level::Debug, kTarget, "{} on stream {} refused: {}", what, stream_id, nghttp2_strerror(rv));
}

namespace {

H2Connection* self_of(void* p) { return static_cast<H2Connection*>(p); }

}  // namespace

int H2Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* p) {
  auto* self = self_of(p);
  self->block_bytes_.begin();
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
  if (const Verdict verdict = self->block_bytes_.add(namelen, valuelen); !verdict) {
    self->calm_reason_ = verdict.reason;
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are dropped, counted in on_frame_recv
  H2Stream* stream = self->find(frame->hd.stream_id);
  if (stream == nullptr || stream->headers_too_large) return 0;
  if (self->block_bytes_.over()) {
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
  const auto now = Clock::now();
  const bool empty_frame = (frame->hd.type == NGHTTP2_DATA && frame->hd.length == 0 &&
                            !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) ||
                           ((frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_PING) &&
                            !(frame->hd.flags & NGHTTP2_FLAG_ACK));
  if (empty_frame) {
    if (const Verdict verdict = self->empty_frames_.count(now); !verdict) {
      self->calm_reason_ = verdict.reason;
      return 0;
    }
  }
  // Our SETTINGS taken: the client is set up (an ACK comes only once for each).
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) self->last_stream_event_ = now;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    if (const Verdict verdict = self->resets_.take(now); !verdict) {
      self->calm_reason_ = verdict.reason;
      return 0;
    }
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat != NGHTTP2_HCAT_REQUEST && self->block_bytes_.over()) {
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

  stream->head_at = now;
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
  if (stream == nullptr || stream->body_dropped()) {
    self->pending_consume_.emplace_back(stream_id, len);
    if (stream != nullptr) {
      stream->discarded += len;
      self->body_checks_.push_back(stream_id);
    }
    return 0;
  }
  stream->body.append(reinterpret_cast<const char*>(data), len);
  stream->last_body_byte = Clock::now();
  if (stream->body_state.is(BodyState::Reading)) {
    self->pending_consume_.emplace_back(stream_id, len);
    stream->body_event.notify();
  } else {
    stream->unconsumed += len;
  }
  // The buffer grows with the bytes that came, never ahead of them to a
  // declared length, and is charged for all the room it takes.
  if (!stream->connection_charge.cover(stream->body) || !stream->process_charge.cover(stream->body)) {
    TW_LOG(log::Level::Debug, kTarget, "stream {}: no room for its request body, dropped", stream_id);
    stream->body_state.move(BodyState::Refused);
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
  if (H2Stream* stream = self->find(frame->hd.stream_id); stream != nullptr && !stream->answer_complete()) {
    stream->answer_state.move(AnswerState::Complete);
    stream->answered_at = Clock::now();
    stream->blocked_since.reset();
    self->body_checks_.push_back(stream->id);
    if (!stream->remote_closed)
      self->deadlines_.due(std::max(stream->last_body_byte, stream->answered_at) + self->shared_->options.body_gap_timeout);
  }
  return 0;
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* p) {
  auto* self = self_of(p);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  std::shared_ptr<H2Stream> stream = std::move(it->second);
  self->streams_.erase(it);
  self->last_stream_event_ = Clock::now();
  if (self->streams_.empty() && self->running_handlers_ == 0)
    self->deadlines_.due(self->last_stream_event_ + self->shared_->options.idle_timeout);
  if (stream->unconsumed > 0) self->pending_consume_.emplace_back(stream_id, std::exchange(stream->unconsumed, 0));
  if (error_code != NGHTTP2_NO_ERROR) {
    TW_LOG(log::Level::Debug, kTarget, "stream {} closed: {}", stream_id, nghttp2_http2_strerror(error_code));
  }
  self->close_stream(stream);
  return 0;
}

// The answer's bytes go out through send_answer_data, straight from the
// stream's queue into the write buffer.
ssize_t H2Connection::read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t length,
                                  std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Stream*>(source->ptr);
  const std::size_t n = stream->answer.reserve(length);
  if (n > 0) *data_flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (stream->answer.all_reserved()) {
    if (stream->last_queued()) {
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
  out.append(stream->answer.take(length));
  if (padding > 1) out.append(padding - 1, '\0');
  // Bytes taken: a stall starts afresh from here.
  stream->blocked_since = Clock::now();
  self->deadlines_.due(*stream->blocked_since + self->shared_->options.write_gap_timeout);
  // A stream reset for its stall gave back all it held when it closed.
  if (!stream->closed) self->answer_sent(length);
  stream->answer.settle();
  return 0;
}

}  // namespace tarnwick::http::detail
