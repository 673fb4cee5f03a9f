// An in-process fake of an OpenAI-compatible chat-completions server, used
// both as the local LLM server and as the upstream. HTTP/1.1 with keep-alive
// on 127.0.0.1, port picked by the OS, served from its own thread.
//
// Every request is answered with the next queued Reply, or with the default
// reply when the queue is empty, whatever its method and target. Every
// request is recorded. The destructor stops the server without waiting for
// held connections (they are closed).
//
//   support::FakeLlmServer fake;
//   fake.push(support::Reply::json(500, R"({"error":"model not loaded"})"));
//   ... point the client at fake.url() ...
//   auto req = fake.wait_for_request(0);
//   ASSERT_TRUE(req);
//   EXPECT_EQ(req->body, expected);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One piece of an event stream: written as one chunk after `delay`, then flushed.
struct Piece {
  std::chrono::milliseconds delay{0};
  std::string data;
};

struct Reply {
  unsigned status = 200;
  // Sent as given, in order. Without a "content-type" the fake adds
  // "application/json" (plain body) or "text/event-stream" (stream);
  // "content-length" / "transfer-encoding" are always added by the fake.
  HeaderList headers;
  std::string body;
  // When set, the body is this event stream, sent chunked; `body` is unused.
  std::optional<std::vector<Piece>> stream;
  // Wait before the status line is written.
  std::chrono::milliseconds head_delay{0};
  // Read the request, then send nothing and hold the connection until the
  // client closes it or the server stops.
  bool never_answer = false;
  // Cut the answer short and close the connection: a plain body after this
  // many bytes (its Content-Length still announces the whole body), an event
  // stream after this many pieces (without the last chunk).
  std::optional<std::size_t> cut_after;
  // Close the connection after this answer ("connection: close").
  bool close = false;

  static Reply json(unsigned status, std::string body);
  static Reply text(unsigned status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static Reply events(std::vector<Piece> pieces, unsigned status = 200);
  static Reply silent();
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  HeaderList headers;  // as received: names in their own case, in order
  std::string body;

  // Value of the first header with that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // Number of headers with that name (ASCII case-insensitive).
  std::size_t header_count(std::string_view name) const;
};

class FakeLlmServer {
 public:
  // Default reply: 200 with chat_completion_body("OK").
  FakeLlmServer();
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/v1/chat/completions") const;

  // Queues a reply for the next request not yet answered.
  void push(Reply reply);
  // The reply for requests that find the queue empty.
  void set_default(Reply reply);

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until request number `index` (from 0) has arrived and returns it;
  // after `timeout` it fails the current test and returns none.
  std::optional<ReceivedRequest> wait_for_request(std::size_t index,
                                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Event-stream pieces whose write has completed, over all answers: with a
  // reader that holds back, this stops growing once the socket buffers are full.
  std::size_t pieces_written() const;

  // TCP connections accepted so far.
  std::size_t connection_count() const;
  // Connections that the client closed or reset while the fake was holding,
  // reading or writing (not those the fake closed itself).
  std::size_t disconnect_count() const;
  // Waits until `count` client disconnects were seen; false (and a test
  // failure) after `timeout`.
  bool wait_for_disconnects(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // From now on a kept connection (one that was answered) that brings no
  // request for `after` is ended from the fake's side (FIN), as a server with
  // an idle limit ends it; the fake then waits for the client to close its side.
  void end_idle_connections_after(std::chrono::milliseconds after);
  // Connections so ended that the client then closed.
  std::size_t idle_ends_closed() const;
  // Waits until `count` of them were seen; false (and a test failure) after `timeout`.
  bool wait_for_idle_ends_closed(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A valid non-streaming answer with all six members and one choice whose
// message is the assistant's `content`.
std::string chat_completion_body(std::string_view content, std::string_view model = "fake-model",
                                 std::uint32_t prompt_tokens = 3, std::uint32_t completion_tokens = 5);

// One server-sent event: "data: " + payload + "\n\n".
std::string sse_event(std::string_view payload);
// An event with a "chat.completion.chunk" whose first choice's delta holds `content`.
std::string sse_chunk(std::string_view content, std::string_view model = "fake-model");
// An event with a chunk that has no choices and the given usage.
std::string sse_usage_chunk(std::uint32_t prompt_tokens, std::uint32_t completion_tokens,
                            std::string_view model = "fake-model");
// "data: [DONE]\n\n".
std::string sse_done();

}  // namespace tarnwick::support
