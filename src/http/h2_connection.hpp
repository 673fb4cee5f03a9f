// One HTTP/2 connection of the server (prior knowledge): an nghttp2 session
// driven from the connection's socket by a reader, a writer and a deadline
// keeper, and one task per stream for its handler and answer. The session's
// callbacks (h2_callbacks.cpp) only record what came; the rest
// (h2_connection.cpp) acts on it once the session has returned. Included
// only by those two.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/h2_deadlines.hpp"
#include "http/h2_guards.hpp"
#include "http/h2_stream.hpp"
#include "http/server_detail.hpp"

namespace tarnwick::http::detail {

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  H2Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared);
  ~H2Connection();
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;

  // Sets up the session with its callbacks and the server's SETTINGS.
  bool start();
  asio::awaitable<void> run(std::string_view initial);
  asio::awaitable<std::expected<std::string, BodyError>> read_body(H2Stream& stream, std::size_t limit);
  std::optional<BodyCharge> hold_copies(H2Stream& stream, std::size_t bytes);

 private:
  // --- loops (h2_connection.cpp)
  asio::awaitable<void> read_loop(std::string initial);
  asio::awaitable<void> write_loop();
  asio::awaitable<void> keep_deadlines();
  // What passed at `now`: false when the connection is to end at once.
  bool check_deadlines(Clock::time_point now);
  Clock::time_point next_deadline() const;
  bool receive(const char* data, std::size_t size);
  void apply_pending_consume();
  // Asks open bodies of answered streams to stop where due: whether any was.
  bool stop_bodies();
  void flush() { write_event_.notify(); }

  // --- streams
  void start_streams();
  bool oversized_block(std::int32_t id);
  void refuse_trailers(std::int32_t id);
  void calm_down(const char* why);
  asio::awaitable<void> serve_stream(std::shared_ptr<H2Stream> stream);
  void close_stream(const std::shared_ptr<H2Stream>& stream);
  void end_all_streams();
  H2Stream* find(std::int32_t id);
  void reset(H2Stream& stream, std::uint32_t code);

  // --- bodies
  void consume(H2Stream& stream, std::size_t size);
  void stop_reading_body(H2Stream& stream);
  static void release_body(H2Stream& stream);
  void maybe_stop_body(H2Stream& stream, Clock::time_point now);

  // --- answers
  // The source still to pump, if the answer has one.
  BodySource* submit_answer(H2Stream& stream, Response& response);
  void submit_status_only(H2Stream& stream, unsigned status);
  asio::awaitable<void> pump(H2Stream& stream, BodySource& source);
  // Whether the stream's answer must wait before its source is pulled again.
  bool answer_waits(H2Stream& stream);
  bool held(const H2Stream& stream) const;
  // The answer is about to wait on the client: its stall starts now unless one runs.
  void note_stall(H2Stream& stream);
  void answer_sent(std::size_t bytes);

  // --- nghttp2's callbacks (h2_callbacks.cpp)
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

  asio::ip::tcp::socket socket_;
  std::shared_ptr<const ServerShared> shared_;
  BodyBudget body_budget_;
  OpenStreams* open_streams_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  // Noted inside nghttp2's callbacks, acted on once they returned:
  // consumption, requests whose head came (started then), streams refused for
  // the process's bound, trailers over the header-block bound, and streams
  // whose open body may now be asked to stop.
  std::vector<std::pair<std::int32_t, std::size_t>> pending_consume_;
  std::vector<std::int32_t> arrived_;
  std::vector<std::int32_t> refused_;
  std::vector<std::int32_t> oversized_trailers_;
  std::vector<std::int32_t> body_checks_;
  const char* calm_reason_ = nullptr;

  std::size_t running_handlers_ = 0;
  Event write_event_;
  std::string write_buffer_;
  bool writing_ = false;
  std::size_t unsent_answers_ = 0;  // answer bytes of all streams not yet in the write buffer
  std::size_t room_waiters_ = 0;

  DeadlineTimer deadlines_;
  // Idle is counted from the last stream's start or end, not from frames
  // that carry nothing (PING, SETTINGS).
  Clock::time_point last_stream_event_ = Clock::now();
  Clock::time_point write_started_{};
  bool closing_ = false;  // a GOAWAY is on its way; the writer ends the connection after it

  HeaderBlockWatch header_block_;
  FrameRate empty_frames_{limits::max_empty_frames_per_second};
  ResetAllowance resets_{limits::max_stream_resets_burst, limits::stream_resets_per_second};
  HeaderBlockBytes block_bytes_;
  bool stop_reading_ = false;
  bool dead_ = false;  // the socket is done: no more calls into the session
};

// nghttp2 refuses a call only for a stream or session that is already gone
// or out of memory; the connection goes on, so a refusal is logged.
void checked(int rv, std::string_view what, std::int32_t stream_id);

}  // namespace tarnwick::http::detail
