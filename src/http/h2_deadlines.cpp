// When the deadlines of one HTTP/2 connection pass, and what follows: the
// connection's one timer waits for the earliest due, the bounds that passed
// are acted on, and the timer is armed at the next. Each deadline starts
// where its wait starts (h2_connection.cpp, h2_callbacks.cpp), bringing the
// timer forward when it is the earliest.
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>

#include "http/h2_connection.hpp"
#include "log/log.hpp"

namespace tarnwick::http::detail {

// One timer for every deadline: it waits for the earliest one due, looks at
// what passed, and waits for the next. A deadline that starts earlier than
// the one armed brings the timer forward; one that moved later is found
// when the timer fires and is waited for then.
asio::awaitable<void> H2Connection::keep_deadlines() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  for (;;) {
    co_await deadlines_.wait();
    if (state.cancelled() != asio::cancellation_type::none || dead_) co_return;
    const auto now = Clock::now();
    if (now < deadlines_.armed()) continue;  // brought forward: wait for the new time
    if (!check_deadlines(now)) co_return;
    deadlines_.arm(next_deadline());
  }
}

// Ends the connection when the client holds it without using it: no stream
// for the idle time, a header block left unfinished past the head's
// deadline, or a socket that takes no bytes for the write gap. Fails a
// request body that stalls or runs past its time, asks a body open past its
// answer to stop, and resets a stream whose answer the client holds back
// for the write gap, each from its own stall. A handler waiting on the
// upstream is none of these.
bool H2Connection::check_deadlines(Clock::time_point now) {
  const ServerOptions& o = shared_->options;
  if (writing_ && now - write_started_ >= o.write_gap_timeout) {
    TW_LOG(log::Level::Debug, kTarget, "HTTP/2 client took no bytes for {} ms: dropped", o.write_gap_timeout.count());
    return false;
  }
  if (closing_) return true;
  std::optional<Deadline> close_why;
  if (!header_block_.check(now, o.head_timeout)) {
    close_why = Deadline::Head;
  } else if (streams_.empty() && running_handlers_ == 0 && now - last_stream_event_ >= o.idle_timeout) {
    close_why = Deadline::Idle;
  }
  if (close_why) {
    TW_LOG(log::Level::Debug, kTarget, "HTTP/2 connection closed: {}", name(*close_why));
    checked(nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR), "GOAWAY", 0);
    flush();
    closing_ = true;
    return true;
  }
  auto expire = [&](H2Stream& stream, Deadline deadline, std::chrono::milliseconds bound) {
    if (stream.body_expired == Deadline::Body) return;
    TW_LOG(log::Level::Debug, kTarget, "stream {}: {} of {} ms passed", stream.id, name(deadline), bound.count());
    stream.body_expired = deadline;
    stream.body_event.notify();
  };
  std::vector<std::shared_ptr<H2Stream>> stalled;
  bool stopped = false;
  for (auto& [id, stream] : streams_) {
    if (stream->closed) continue;  // answered or reset, its close on its way
    if (stream->body_state.is(BodyState::Reading) && !stream->body_expired &&
        now - stream->last_body_byte >= o.body_gap_timeout) {
      expire(*stream, Deadline::BodyGap, o.body_gap_timeout);
    }
    if (!stream->remote_closed && stream->body_pending() && stream->body_expired != Deadline::Body &&
        stream->head_at != Clock::time_point{} && now - stream->head_at >= o.body_timeout) {
      expire(*stream, Deadline::Body, o.body_timeout);
    }
    if (stream->answer_complete() && !stream->remote_closed && !stream->body_state.is(BodyState::StopAsked)) {
      maybe_stop_body(*stream, now);
      stopped = stopped || stream->body_state.is(BodyState::StopAsked);
    }
    // A stream not held waits on its source; its pump stops the stall's clock meanwhile.
    if (!held(*stream)) continue;
    if (!stream->blocked_since) stream->blocked_since = now;  // a window closed by new SETTINGS
    if (now - *stream->blocked_since >= o.write_gap_timeout) stalled.push_back(stream);
  }
  // Reset once all are judged: what a reset gives back wakes streams that
  // waited for the connection's bound, which are held still.
  for (const auto& stream : stalled) {
    TW_LOG(log::Level::Debug, kTarget, "HTTP/2 client took none of stream {}'s answer for {} ms: reset", stream->id,
           o.write_gap_timeout.count());
    stream->blocked_since.reset();
    reset(*stream, NGHTTP2_CANCEL);
    // Its task and answer source end now, not once the reset is written.
    close_stream(stream);
  }
  if (stopped || !stalled.empty()) flush();
  return true;
}

// The earliest deadline due; none (the far future) when nothing is waited for.
H2Connection::Clock::time_point H2Connection::next_deadline() const {
  const ServerOptions& o = shared_->options;
  auto next = Clock::time_point::max();
  auto at = [&next](Clock::time_point t) { next = std::min(next, t); };
  if (writing_) at(write_started_ + o.write_gap_timeout);
  if (closing_) return next;
  if (const auto since = header_block_.open_since()) at(*since + o.head_timeout);
  if (streams_.empty() && running_handlers_ == 0) at(last_stream_event_ + o.idle_timeout);
  for (const auto& [id, stream] : streams_) {
    if (stream->closed) continue;
    if (stream->body_state.is(BodyState::Reading) && !stream->body_expired) at(stream->last_body_byte + o.body_gap_timeout);
    if (!stream->remote_closed && stream->body_pending() && stream->body_expired != Deadline::Body &&
        stream->head_at != Clock::time_point{}) {
      at(stream->head_at + o.body_timeout);
    }
    if (stream->answer_complete() && !stream->remote_closed && !stream->body_state.is(BodyState::StopAsked))
      at(std::max(stream->last_body_byte, stream->answered_at) + o.body_gap_timeout);
    if (stream->blocked_since && held(*stream)) at(*stream->blocked_since + o.write_gap_timeout);
  }
  return next;
}

}  // namespace tarnwick::http::detail
