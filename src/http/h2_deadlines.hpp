// The deadlines of one HTTP/2 connection by name, and the one timer that
// serves them all: armed at the earliest one due, brought forward when an
// earlier one starts, so that each bound passes on time without a tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::http::detail {

enum class Deadline : std::uint8_t {
  Idle,              // no stream, from the last one's start or end
  Head,              // a header block left unfinished
  BodyGap,           // no byte of a body the handler reads
  Body,              // a body from the end of its head to its last byte
  WriteGap,          // a socket that takes no bytes
  AnswerStall,       // a stream whose answer the client takes none of
  BodyAfterAnswer,   // a body still open, silent, once its answer is out
};

// How the debug records name it.
constexpr std::string_view name(Deadline deadline) {
  switch (deadline) {
    case Deadline::Idle: return "idle";
    case Deadline::Head: return "a header block left unfinished";
    case Deadline::BodyGap: return "body gap";
    case Deadline::Body: return "body time";
    case Deadline::WriteGap: return "write gap";
    case Deadline::AnswerStall: return "answer stall";
    case Deadline::BodyAfterAnswer: return "body after the answer";
  }
  return "deadline";
}

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeadlineTimer(const boost::asio::any_io_executor& executor) : timer_(executor, Clock::time_point::max()) {}

  // A deadline at `at`: the timer is brought forward to it when it is
  // earlier than the one armed (a later one is found when the timer fires).
  void due(Clock::time_point at) {
    if (at >= armed_) return;
    armed_ = at;
    timer_.expires_at(at);
  }
  // After the deadlines were looked at: the earliest one due from now.
  void arm(Clock::time_point at) {
    armed_ = at;
    timer_.expires_at(at);
  }
  Clock::time_point armed() const { return armed_; }
  // Ends at the armed time, or with an error when brought forward or cancelled.
  auto wait() { return timer_.async_wait(boost::asio::as_tuple(boost::asio::deferred)); }

 private:
  boost::asio::steady_timer timer_;
  Clock::time_point armed_ = Clock::time_point::max();
};

}  // namespace tarnwick::http::detail
