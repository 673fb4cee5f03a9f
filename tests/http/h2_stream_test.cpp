#include "http/h2_stream.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tarnwick::http::detail {
namespace {

// Every pair of states, against the moves the stream makes: those listed are
// legal, every other one is not.
template <class State>
void expect_moves(const std::vector<State>& states, const std::set<std::pair<State, State>>& moves) {
  for (State from : states) {
    for (State to : states) {
      SCOPED_TRACE(::testing::Message() << "from " << static_cast<int>(from) << " to " << static_cast<int>(to));
      EXPECT_EQ(legal(from, to), moves.contains({from, to}));
    }
  }
}

TEST(H2StreamStates, RequestBodyMoves) {
  using enum BodyState;
  expect_moves<BodyState>({Buffering, Reading, HandedOver, Discarded, Refused, StopAsked},
                          {
                              {Buffering, Reading},     // the handler asks for it
                              {Buffering, Discarded},   // answered without it, or its head was too large
                              {Buffering, Refused},     // no room for what came
                              {Reading, HandedOver},    // whole
                              {Reading, Discarded},     // too large, stalled, late, or its stream closed
                              {Reading, Refused},       // no room for what came
                              {Discarded, StopAsked},   // the answer is out and the body still comes
                              {Refused, StopAsked},
                          });
}

TEST(H2StreamStates, AnswerMoves) {
  using enum AnswerState;
  expect_moves<AnswerState>({None, Streaming, WaitingForRoom, LastQueued, Complete},
                            {
                                {None, Streaming},            // a streamed answer
                                {None, LastQueued},           // bytes, or no body at all
                                {Streaming, WaitingForRoom},  // the connection's bound is reached
                                {WaitingForRoom, Streaming},  // room again
                                {Streaming, LastQueued},      // the source ended
                                {LastQueued, Complete},       // END_STREAM went out
                            });
}

TEST(H2StreamStates, TaskMoves) {
  using enum TaskState;
  expect_moves<TaskState>({Idle, Running, Done}, {{Idle, Running}, {Running, Done}});
}

TEST(H2StreamStates, LegalMovesAreMade) {
  Checked<BodyState> body(BodyState::Buffering);
  body.move(BodyState::Reading);
  body.move(BodyState::HandedOver);
  EXPECT_TRUE(body.is(BodyState::HandedOver));
  Checked<AnswerState> answer(AnswerState::None);
  for (AnswerState to : {AnswerState::Streaming, AnswerState::WaitingForRoom, AnswerState::Streaming,
                         AnswerState::LastQueued, AnswerState::Complete}) {
    answer.move(to);
    EXPECT_EQ(answer.get(), to);
  }
}

#ifndef NDEBUG
TEST(H2StreamStatesDeathTest, AnIllegalMoveIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Checked<BodyState> body(BodyState::HandedOver);
        body.move(BodyState::Reading);
      },
      "illegal stream state move");
  EXPECT_DEATH(
      {
        Checked<AnswerState> answer(AnswerState::Complete);
        answer.move(AnswerState::Streaming);
      },
      "illegal stream state move");
}
#endif

// Bytes are reserved for DATA frames up to what is queued, written in
// order, and the queue starts again once all are written.
TEST(AnswerQueue, ReservesTakesAndSettles) {
  boost::asio::io_context context;
  AnswerQueue queue(context.get_executor());
  queue.assign("abcdef");
  EXPECT_EQ(queue.unsent(), 6u);
  EXPECT_EQ(queue.reserve(4), 4u);
  EXPECT_FALSE(queue.all_reserved());
  EXPECT_EQ(queue.reserve(10), 2u);
  EXPECT_TRUE(queue.all_reserved());
  EXPECT_FALSE(queue.has_unreserved());
  queue.append("gh");
  EXPECT_TRUE(queue.has_unreserved());
  EXPECT_EQ(queue.take(4), "abcd");
  queue.settle();
  EXPECT_EQ(queue.unsent(), 4u) << "settled before all was written";
  EXPECT_EQ(queue.take(2), "ef");
  EXPECT_EQ(queue.reserve(10), 2u);
  EXPECT_EQ(queue.take(2), "gh");
  queue.settle();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.unsent(), 0u);
  EXPECT_TRUE(queue.all_reserved());
}

}  // namespace
}  // namespace tarnwick::http::detail
