// One stream of the HTTP/2 server: its request body's life, its answer's and
// its handler task's, each a state changed only by a legal move (checked in
// debug builds), and the queue of its answer bytes as nghttp2 pulls them.
// Included only by the HTTP/2 sources.
#pragma once

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/body_budget.hpp"
#include "http/h2_deadlines.hpp"
#include "http/headers.hpp"
#include "http/open_streams.hpp"

namespace tarnwick::http::detail {

// A condition of one connection: wait() ends at the next notify() (or when
// the waiting coroutine is cancelled); a notify() without a waiter is lost.
// A timer that never expires, cancelled to notify: its waiter is resumed
// through its executor, never inside notify(), which nghttp2's callbacks may
// call, and a wait still pending when the worker shuts down is destroyed
// with it. Unlike a channel it allocates nothing to be made, and the wait is
// awaited as an operation, without a coroutine frame of its own.
class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}
  auto wait() { return timer_.async_wait(boost::asio::as_tuple(boost::asio::deferred)); }
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

enum class BodyState : std::uint8_t {
  Buffering,   // kept and not consumed: flow control holds the client back until the handler reads
  Reading,     // the handler waits for it: consumed as it comes
  HandedOver,  // whole, with the handler
  Discarded,   // the handler is past it: what comes is dropped
  Refused,     // no room for it: dropped as it came
  StopAsked,   // the answer is out: the client was asked to stop sending it
};

enum class AnswerState : std::uint8_t {
  None,            // nothing submitted yet
  Streaming,       // the head is out, the source is pulled
  WaitingForRoom,  // the source waits for the connection's bound on unsent bytes
  LastQueued,      // every byte is queued; END_STREAM goes with the last
  Complete,        // END_STREAM sent
};

enum class TaskState : std::uint8_t { Idle, Running, Done };

constexpr bool legal(BodyState from, BodyState to) {
  using enum BodyState;
  switch (from) {
    case Buffering: return to == Reading || to == Discarded || to == Refused;
    case Reading: return to == HandedOver || to == Discarded || to == Refused;
    case Discarded:
    case Refused: return to == StopAsked;
    case HandedOver:
    case StopAsked: return false;
  }
  return false;
}

constexpr bool legal(AnswerState from, AnswerState to) {
  using enum AnswerState;
  switch (from) {
    case None: return to == Streaming || to == LastQueued;
    case Streaming: return to == WaitingForRoom || to == LastQueued;
    case WaitingForRoom: return to == Streaming;
    case LastQueued: return to == Complete;
    case Complete: return false;
  }
  return false;
}

constexpr bool legal(TaskState from, TaskState to) {
  return (from == TaskState::Idle && to == TaskState::Running) || (from == TaskState::Running && to == TaskState::Done);
}

// A state that moves only where legal() lets it.
template <class State>
class Checked {
 public:
  constexpr explicit Checked(State initial) : state_(initial) {}
  constexpr State get() const { return state_; }
  constexpr bool is(State state) const { return state_ == state; }
  void move(State to) {
    assert(legal(state_, to) && "illegal stream state move");
    state_ = to;
  }

 private:
  State state_;
};

// The answer body as nghttp2 pulls it: bytes up to `reserved` are in DATA
// frames being made, up to `offset` they are written; `drained` wakes the
// source's pump when they are all written (or the stream closed).
class AnswerQueue {
 public:
  explicit AnswerQueue(const boost::asio::any_io_executor& executor) : drained_(executor) {}

  void assign(std::string bytes) { out_ = std::move(bytes); }
  void append(std::string_view bytes) { out_.append(bytes); }
  std::size_t size() const { return out_.size(); }
  // Bytes not yet written.
  std::size_t unsent() const { return out_.size() - offset_; }
  // Bytes no DATA frame holds yet.
  bool has_unreserved() const { return out_.size() > reserved_; }
  // Up to `most` bytes for the next DATA frame; how many.
  std::size_t reserve(std::size_t most) {
    const std::size_t n = std::min(most, out_.size() - reserved_);
    reserved_ += n;
    return n;
  }
  bool all_reserved() const { return reserved_ == out_.size(); }
  // The next `length` bytes, now written: valid until the next call.
  std::string_view take(std::size_t length) {
    const std::string_view bytes = std::string_view(out_).substr(offset_, length);
    offset_ += length;
    return bytes;
  }
  // Once all is written the buffer starts again, and the pump is woken.
  void settle() {
    if (offset_ != out_.size()) return;
    out_.clear();
    offset_ = 0;
    reserved_ = 0;
    drained_.notify();
  }
  Event& drained() { return drained_; }

 private:
  std::string out_;
  std::size_t reserved_ = 0;
  std::size_t offset_ = 0;
  Event drained_;
};

struct H2Stream {
  using Clock = std::chrono::steady_clock;

  H2Stream(std::int32_t stream_id, const boost::asio::any_io_executor& executor, BodyBudget* connection_budget,
           BodyBudget* process_budget, StreamPlace stream_place)
      : id(stream_id),
        place(std::move(stream_place)),
        connection_charge(connection_budget),
        process_charge(process_budget),
        body_event(executor),
        answer(executor) {}

  // The body is still the handler's to read: kept, and held to its deadlines.
  bool body_pending() const { return body_state.is(BodyState::Buffering) || body_state.is(BodyState::Reading); }
  // What comes of the body is dropped.
  bool body_dropped() const {
    return body_state.is(BodyState::Discarded) || body_state.is(BodyState::Refused) ||
           body_state.is(BodyState::StopAsked);
  }
  bool answered() const { return !answer_state.is(AnswerState::None); }
  bool last_queued() const { return answer_state.is(AnswerState::LastQueued) || answer_complete(); }
  bool answer_complete() const { return answer_state.is(AnswerState::Complete); }

  std::int32_t id;
  // Among the process's open streams until the last reference goes.
  StreamPlace place;
  std::string method;
  std::string target;
  Headers headers;
  std::optional<std::string> authority;
  // What is independent of the states below.
  bool headers_too_large = false;
  bool head_request = false;
  bool remote_closed = false;  // END_STREAM received
  bool closed = false;         // the stream is gone (answered, reset, or the connection ended)
  bool body_asked = false;     // the handler asked for the body
  bool copies_refused = false;  // no room for the handler's copies of the body

  Checked<BodyState> body_state{BodyState::Buffering};
  Checked<AnswerState> answer_state{AnswerState::None};
  Checked<TaskState> task{TaskState::Idle};

  // The request body: bytes not yet handed to the handler. Until it asks for
  // them they are not consumed, so flow control holds the client back.
  std::string body;
  std::size_t unconsumed = 0;
  // The body's share of what its connection and the process hold of bodies:
  // the connection's until the hand-over, the process's until the handler
  // that holds the body returns.
  BodyCharge connection_charge;
  BodyCharge process_charge;
  std::size_t discarded = 0;
  // The body's deadline that passed while it was pending.
  std::optional<Deadline> body_expired;
  Clock::time_point head_at{};
  Clock::time_point last_body_byte{};
  Event body_event;

  AnswerQueue answer;
  Clock::time_point answered_at{};
  // Since when the client holds the answer back, none of its bytes taken since.
  std::optional<Clock::time_point> blocked_since;

  // Cancels the stream's task once the stream closed while it ran.
  boost::asio::cancellation_signal cancel;
};

}  // namespace tarnwick::http::detail
