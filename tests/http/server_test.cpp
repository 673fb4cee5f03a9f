// The HTTP server over real loopback sockets, HTTP/1.1 and HTTP/2 alike:
// curl for well-formed exchanges, hand-written bytes for the wire details.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/h2_request_fields.hpp"
#include "http/test_server.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::HttpRequest;
using support::HttpResult;
using support::HttpVersion;
using namespace std::chrono_literals;

using test::guard;
using test::Signal;
using test::TestServer;

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// Tokens for a ScriptedSource: a piece of body, the end, or an error.
constexpr std::string_view end_token = "\x01end";
// A piece equal to one of these tokens is never sent as body: the first ends the answer normally,
// the second makes the source fail.
constexpr std::string_view error_token = "\x01error";

// An answer body whose pieces the test feeds through a channel; a piece not
// yet fed makes it wait, as an upstream would.
class ScriptedSource final : public BodySource {
 public:
  // Any signal may be null and is then skipped; second_pull lets a test know that the server has
  // asked for the piece after the first one.
  ScriptedSource(std::shared_ptr<Channel> channel, std::shared_ptr<Signal> cancelled, std::shared_ptr<Signal> destroyed,
                 std::shared_ptr<Signal> second_pull = nullptr)
      : channel_(std::move(channel)),
        cancelled_(std::move(cancelled)),
        destroyed_(std::move(destroyed)),
        second_pull_(std::move(second_pull)) {}
  // Setting this on destruction lets a test wait until the server has let go of the source,
  // whatever way its answer ended.
  ~ScriptedSource() override {
    if (destroyed_) destroyed_->set();
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    // Counted before waiting on the channel, so the signal fires as soon as the server asks for a
    // second piece, even if none has been fed yet.
    if (++pulls_ == 2 && second_pull_) second_pull_->set();
    auto [ec, token] = co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed channel, which only the fixture's teardown causes, is not reported as
      // cancellation; any other error, such as the server cancelling the wait, sets cancelled.
      if (ec != asio::experimental::error::channel_closed && cancelled_) cancelled_->set();
      co_return std::unexpected(ec.message());
    }
    if (token == end_token) co_return std::nullopt;
    if (token == error_token) co_return std::unexpected(std::string("upstream broke"));
    co_return token;
  }

 private:
  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Signal> cancelled_;
  std::shared_ptr<Signal> destroyed_;
  std::shared_ptr<Signal> second_pull_;
  int pulls_ = 0;
};

// Builds an answer with a fixed body; the server adds content-length itself, as the header checks
// below expect.
Response text_answer(std::uint16_t status, std::string body, Headers headers = {}) {
  Response response;
  response.status = status;
  response.headers = std::move(headers);
  response.body = std::move(body);
  return response;
}

// A source in the body makes a streamed answer; the status is left at Response's default.
Response stream_answer(std::unique_ptr<BodySource> source, Headers headers = {}) {
  Response response;
  response.headers = std::move(headers);
  response.body = std::move(source);
  return response;
}

// A missing body means the request has none, while an empty string is a body of length zero.
HttpRequest make_request(HttpVersion version, std::string method, std::string url,
                         std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.version = version;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

// The plainest exchange, to show the server still serves.
void expect_serving(const TestServer& server, HttpVersion version) {
  // A plain GET of /alive, which every handler here answers with "alive".
  HttpResult result = support::http_request(version, "GET", server.url("/alive"));
  EXPECT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "alive");
}

// --- HTTP/2 frames by hand ---------------------------------------------------

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Frame type codes as HTTP/2 numbers them; only these five are built or read in this file.
enum FrameType : std::uint8_t { Data = 0, HeadersFrame = 1, RstStream = 3, Settings = 4, GoAway = 7 };
constexpr std::uint8_t end_stream = 0x1, end_headers = 0x4;
// HTTP/2 error codes: INTERNAL_ERROR is what a failed source causes, and CANCEL is what the tests
// send in a client reset.
constexpr std::uint32_t internal_error = 2, cancel = 8;

// Writes the four bytes most significant first, so 8 becomes 00 00 00 08.
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// A nine-byte frame head followed by the payload; the length keeps only its low 24 bits.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame;
  auto length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  put32(frame, stream);
  frame += payload;
  return frame;
}

// An HPACK integer with a 7-bit prefix (string lengths, Huffman off).
void hpack_length(std::string& out, std::size_t n) {
  // Values under 127 fit in the 7-bit prefix as a single byte whose top bit, the Huffman flag,
  // stays clear.
  if (n < 127) {
    out += static_cast<char>(n);
    return;
  }
  // Otherwise the prefix is all ones and the rest follows in 7-bit groups, lowest first, with the
  // top bit meaning more to come: 300 becomes 127, then 0xAD, then 0x01.
  out += static_cast<char>(127);
  n -= 127;
  while (n >= 128) {
    out += static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
}

// A request header block: static-table names, literal values, never indexed.
std::string hpack_request(std::string_view method, std::string_view path, const support::HeaderList& extra = {}) {
  std::string block;
  block += method == "POST" ? '\x83' : '\x82';  // :method POST / GET
  block += '\x86';                                // :scheme http
  block += '\x04';                                // :path, literal value
  hpack_length(block, path.size());
  block += path;
  block += '\x01';  // :authority, literal value
  hpack_length(block, 1);
  block += "x";
  for (const auto& [name, value] : extra) {
    // Literal without indexing under a new name, so neither side's dynamic table changes and the
    // names go as given.
    block += '\x00';
    hpack_length(block, name.size());
    block += name;
    hpack_length(block, value.size());
    block += value;
  }
  return block;
}

// One stream's answer as a raw HTTP/2 client saw it.
struct StreamAnswer {
  // The status is kept as the decoded string, such as "200"; reset_code is set only when the
  // server sends RST_STREAM.
  std::optional<std::string> status;
  std::string body;
  std::optional<std::uint32_t> reset_code;
  bool ended = false;  // END_STREAM or RST_STREAM arrived
};

// A raw HTTP/2 connection: preface and empty SETTINGS sent at once; answers
// decoded with nghttp2's HPACK inflater.
class RawH2 {
 public:
  explicit RawH2(std::uint16_t port) : socket(port) {
    // One inflater for the whole connection, because HPACK state carries from one header block to
    // the next.
    nghttp2_hd_inflate_new(&inflater_);
    // Sent at once, so the connection is usable as soon as the constructor returns.
    socket.send(std::string(h2_preface) + h2_frame(Settings, 0, 0, ""));
  }
  ~RawH2() { nghttp2_hd_inflate_del(inflater_); }
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  void request(std::uint32_t stream, std::string_view method, std::string_view path, bool with_end_stream = true,
               const support::HeaderList& extra = {}) {
    // Without END_STREAM the stream stays open for data() to send the body.
    std::uint8_t flags = end_headers | (with_end_stream ? end_stream : 0);
    socket.send(h2_frame(HeadersFrame, flags, stream, hpack_request(method, path, extra)));
  }
  void data(std::uint32_t stream, std::string_view bytes, bool with_end_stream) {
    socket.send(h2_frame(Data, with_end_stream ? end_stream : 0, stream, bytes));
  }
  void reset(std::uint32_t stream, std::uint32_t code) {
    std::string payload;
    put32(payload, code);
    socket.send(h2_frame(RstStream, 0, stream, payload));
  }
  // Reads until the stream ended, the connection closed, or the guard passed.
  StreamAnswer wait_stream(std::uint32_t stream) {
    // answers_[stream] creates an empty entry if needed; the loop ends when the stream ends or
    // when read_frames reports that nothing more can arrive.
    while (!answers_[stream].ended && read_frames()) {
    }
    return answers_[stream];
  }
  // Reads until a GOAWAY arrived or the connection closed.
  bool wait_goaway() {
    while (!goaway_ && read_frames()) {
    }
    return goaway_;
  }

  support::RawSocket socket;

 private:
  // Handles the frames complete so far; false when no more can come.
  bool read_frames() {
    // received() keeps every byte read so far; parsed_ marks how much of it has already been
    // handled, so each frame is handled once.
    std::string_view bytes = socket.received();
    bool progressed = false;
    while (bytes.size() - parsed_ >= 9) {
      std::string_view head = bytes.substr(parsed_, 9);
      std::size_t length = (static_cast<unsigned char>(head[0]) << 16) | (static_cast<unsigned char>(head[1]) << 8) |
                           static_cast<unsigned char>(head[2]);
      // A frame whose payload is still incomplete is left for the next call, after more bytes have
      // been read.
      if (bytes.size() - parsed_ < 9 + length) break;
      auto type = static_cast<std::uint8_t>(head[3]);
      auto flags = static_cast<std::uint8_t>(head[4]);
      std::uint32_t stream = 0;
      for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(head[i]);
      // The top bit of the stream id is reserved and is masked off.
      stream &= 0x7fffffffu;
      handle(type, flags, stream, bytes.substr(parsed_ + 9, length));
      parsed_ += 9 + length;
      progressed = true;
    }
    // Reads more only when no new frame was complete, so a caller's loop handles buffered frames
    // first and then blocks on the socket.
    return progressed || socket.read_some(guard);
  }

  void handle(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    // Frames on stream 0, such as SETTINGS and GOAWAY, land in an entry for id 0 that no test
    // looks at.
    StreamAnswer& answer = answers_[stream];
    if (type == HeadersFrame) {
      // Every HEADERS frame goes through the inflater in arrival order, which keeps its table in
      // step with the server's encoder.
      for (const auto& [name, value] : inflate(payload)) {
        if (name == ":status") answer.status = value;
      }
    } else if (type == Data) {
      answer.body += payload;
    } else if (type == RstStream && payload.size() == 4) {
      std::uint32_t code = 0;
      for (char c : payload) code = (code << 8) | static_cast<unsigned char>(c);
      answer.reset_code = code;
      answer.ended = true;
    } else if (type == GoAway) {
      goaway_ = true;
    }
    // Either a HEADERS or a DATA frame can close the stream; for an answer without a body it is
    // the HEADERS frame.
    if ((type == HeadersFrame || type == Data) && (flags & end_stream)) answer.ended = true;
  }

  support::HeaderList inflate(std::string_view block) {
    support::HeaderList headers;
    auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      // The final argument marks this as the whole block, so the inflater can report FINAL; a
      // negative result stops decoding and keeps the fields decoded so far.
      ssize_t used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) break;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        headers.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                             std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        // Ends the block so that the inflater is ready for the next one.
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      // Guards against looping forever if the inflater consumes nothing and no input is left.
      if (used == 0 && left == 0) break;
    }
    return headers;
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::size_t parsed_ = 0;
  // Keyed by stream id; an entry lives until the connection object goes away.
  std::map<std::uint32_t, StreamAnswer> answers_;
  bool goaway_ = false;
};

// --- both protocols -----------------------------------------------------------

class ServerTest : public ::testing::TestWithParam<HttpVersion> {
 protected:
  HttpVersion version() const { return GetParam(); }
  // Prior knowledge means curl opens HTTP/2 directly on the plain socket, so the HTTP/2 runs
  // involve no upgrade.
  bool h2() const { return GetParam() == HttpVersion::Http2PriorKnowledge; }
};

// Every ServerTest runs twice, with the suffix Http1 or Http2 in its name.
INSTANTIATE_TEST_SUITE_P(Protocols, ServerTest, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2PriorKnowledge),
                         [](const auto& info) { return info.param == HttpVersion::Http1 ? "Http1" : "Http2"; });

// Copies of what the handler saw, checked on the test thread once the exchange is over.
struct SeenRequest {
  Protocol protocol;
  std::string method, target, path;
  Headers headers;
};

TEST_P(ServerTest, AnswersCarryStatusHeadersAndBodyAsGiven) {
  struct Case {
    std::string target;
    Response answer;
  };
  std::vector<Case> cases;
  cases.push_back({"/plain?x=1", text_answer(200, "hello", {{"X-One", "1"}})});
  cases.push_back({"/missing", text_answer(404, "")});
  cases.push_back({"/multi", text_answer(201, "{}", {{"content-type", "application/json"}, {"x-multi", "a"}, {"x-multi", "b"}})});
  cases.push_back({"/unknown-status", text_answer(599, "odd")});

  std::mutex mutex;
  std::vector<SeenRequest> seen;
  std::map<std::string, std::size_t> by_path;
  // Maps each path without its query to its case: "/plain?x=1" is found under "/plain".
  for (std::size_t i = 0; i < cases.size(); ++i) by_path[std::string(cases[i].target.substr(0, cases[i].target.find('?')))] = i;

  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    std::lock_guard lock(mutex);
    seen.push_back({request.protocol(), std::string(request.method()), std::string(request.target()),
                    std::string(request.path()), request.headers()});
    const Case& c = cases.at(by_path.at(std::string(request.path())));
    // Each answer is rebuilt from the case's parts rather than taken from it.
    co_return text_answer(c.answer.status, std::get<std::string>(c.answer.body), c.answer.headers);
  });

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    HttpRequest request = make_request(version(), "PUT", server.url(cases[i].target), "payload");
    // The empty Accept value checks that such a field does not reach the server as a request
    // header, which the check on accept below relies on.
    request.headers = {{"X-Trace", "abc"}, {"Accept", ""}};
    HttpResult result = support::http_request(request);
    ASSERT_TRUE(result.ok()) << result.error;
    // Shows that curl really spoke the protocol under test, not a fallback.
    EXPECT_EQ(result.http_version, h2() ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    const Response& answer = cases[i].answer;
    EXPECT_EQ(result.status, answer.status);
    EXPECT_EQ(result.body, std::get<std::string>(answer.body));
    // Exactly the handler's headers (lower-cased on HTTP/2) and the framing one.
    support::HeaderList expected;
    for (const auto& h : answer.headers) {
      std::string name = h.name;
      if (h2()) std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      expected.emplace_back(name, h.value);
    }
    // The server adds content-length after the handler's fields; for an empty body it is "0".
    expected.emplace_back("content-length", std::to_string(std::get<std::string>(answer.body).size()));
    EXPECT_EQ(result.headers, expected);

    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), i + 1);
    const SeenRequest& s = seen.back();
    EXPECT_EQ(s.protocol, h2() ? Protocol::Http2 : Protocol::Http1);
    EXPECT_EQ(s.method, "PUT");
    EXPECT_EQ(s.target, cases[i].target);
    EXPECT_EQ(s.path, cases[i].target.substr(0, cases[i].target.find('?')));
    // Names as received: HTTP/2 sends them lower-cased.
    ASSERT_FALSE(s.headers.list().empty());
    bool found = false;
    for (const auto& h : s.headers) {
      // The last x-trace field wins; the test sends only one.
      if (h.name == (h2() ? "x-trace" : "X-Trace")) found = h.value == "abc";
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(s.headers.contains("accept"));
    // Both protocols show the authority from the URL as the host field.
    EXPECT_EQ(s.headers.get("host"), fmt::format("127.0.0.1:{}", server.port()));
  }
}

Handler echo_body_handler(std::size_t limit) {
  // Answers 413 when the body is over the limit, and 400 with the error message for any other read
  // failure; /alive never reads a body.
  return [limit](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/alive") co_return text_answer(200, "alive");
    auto body = co_await request.read_body(limit);
    if (body) co_return text_answer(200, *body);
    if (body.error().kind == BodyError::Kind::TooLarge) co_return text_answer(413, "too large");
    co_return text_answer(400, body.error().message);
  };
}

TEST_P(ServerTest, BodiesAreReadUnderTheLimit) {
  constexpr std::size_t limit = 16;
  struct Case {
    std::size_t size;
    long status;
  };
  // The edges: a body of exactly the limit is read, and one byte more is refused.
  const Case cases[] = {{0, 200}, {limit - 1, 200}, {limit, 200}, {limit + 1, 413}, {100'000, 413}};
  TestServer server(echo_body_handler(limit));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, 'b');
    HttpResult result = support::http_request(make_request(version(), "POST", server.url("/echo"), body));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.status == 200 ? body : "too large");
  }
  // Refused bodies leave the server able to serve.
  expect_serving(server, version());
}

TEST_P(ServerTest, ExpectContinueGetsTheBodySent) {
  TestServer server(echo_body_handler(4096));
  HttpRequest request = make_request(version(), "POST", server.url("/echo"), std::string(2000, 'e'));
  // The echo shows the body arrived after the client asked for a 100-continue.
  request.headers = {{"Expect", "100-continue"}};
  HttpResult result = support::http_request(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, std::string(2000, 'e'));
}

Response path_answer_or_alive(Request& request) {
  if (request.path() == "/alive") return text_answer(200, "alive");
  return text_answer(200, std::string(request.path()));
}

TEST(ServerHttp1, UnreadBodyLeavesTheConnectionUsable) {
  TestServer server([](Request& request) -> asio::awaitable<Response> { co_return path_answer_or_alive(request); });
  // The first body looks like a request, so a server that parsed unread body bytes as a new
  // request would answer it instead of /second; the second body is large.
  const std::string bodies[] = {"GET / HTTP/1.1\r\n\r\n", std::string(10'000, 'x')};
  for (const auto& body : bodies) {
    auto results = support::http_sequence({make_request(HttpVersion::Http1, "POST", server.url("/ignored"), body),
                                           make_request(HttpVersion::Http1, "GET", server.url("/second"))});
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].ok()) << results[0].error;
    EXPECT_EQ(results[0].body, "/ignored");
    ASSERT_TRUE(results[1].ok()) << results[1].error;
    EXPECT_EQ(results[1].body, "/second");
    // A second request that did not open a new connection shows that the unread body was skipped
    // on the same connection.
    EXPECT_EQ(results[1].new_connections, 0) << "the second request should reuse the connection";
  }
}

TEST(ServerHttp2, UnreadBodyLeavesTheConnectionUsable) {
  TestServer server([](Request& request) -> asio::awaitable<Response> { co_return path_answer_or_alive(request); });
  RawH2 h2(server.port());
  // The body comes in two DATA frames, the second after the answer.
  h2.request(1, "POST", "/ignored", false);
  h2.data(1, "first part", false);
  StreamAnswer first = h2.wait_stream(1);
  EXPECT_EQ(first.status, "200");
  EXPECT_EQ(first.body, "/ignored");
  // The rest of the body arrives after the answer is complete and must be absorbed without harming
  // the connection.
  h2.data(1, "second part", true);
  h2.request(3, "GET", "/second");
  StreamAnswer second = h2.wait_stream(3);
  EXPECT_EQ(second.status, "200");
  EXPECT_EQ(second.body, "/second");
}

TEST(ServerHttp2, StreamsOfOneConnectionRunAtOnce) {
  asio::io_context channel_context;  // never run: completions go to the receiver's executor
  // With room for two, both try_send calls succeed even before anyone is receiving.
  auto release = std::make_shared<Channel>(channel_context, 2);
  auto arrived = std::make_shared<std::atomic<int>>(0);
  TestServer server([arrived, release](Request&) -> asio::awaitable<Response> {
    // The second stream releases both: handlers run one after another would never get there.
    if (++*arrived == 2) {
      for (int i = 0; i < 2; ++i) release->try_send(boost::system::error_code(), std::string());
    }
    // Each handler waits here for one release; with room for two, neither depends on when the
    // other arrives.
    co_await release->async_receive(asio::use_awaitable);
    co_return text_answer(200, "released");
  });
  RawH2 h2(server.port());
  h2.request(1, "GET", "/wait");
  h2.request(3, "GET", "/wait");
  for (std::uint32_t stream : {1u, 3u}) {
    StreamAnswer answer = h2.wait_stream(stream);
    EXPECT_EQ(answer.status, "200") << stream;
    EXPECT_EQ(answer.body, "released") << stream;
  }
}

TEST(ServerHttp2, BadFramesGetGoawayAndServingGoesOn) {
  TestServer server(echo_body_handler(10));
  struct Case {
    std::string name, frames;
  };
  // Each case is an error for the whole connection rather than for one stream, so the server must
  // answer with GOAWAY.
  const Case cases[] = {
      {"headers on stream 0", h2_frame(HeadersFrame, end_stream | end_headers, 0, "\x82\x86\x84")},
      {"data on an idle stream", h2_frame(Data, 0, 1, "x")},
      {"settings of a bad length", h2_frame(Settings, 0, 0, "abc")},
      {"undecodable header block", h2_frame(HeadersFrame, end_stream | end_headers, 1, "\xff\xff\xff\xff\xff")},
      {"garbage", std::string(64, '\xee')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawH2 h2(server.port());
    h2.socket.send(c.frames);
    // The GOAWAY must come first; only then does the server close the connection.
    EXPECT_TRUE(h2.wait_goaway());
    h2.socket.read_until_close(guard);
    EXPECT_TRUE(h2.socket.peer_closed());
    // A fresh connection is served, so one bad peer does not stop the server.
    expect_serving(server, HttpVersion::Http2PriorKnowledge);
  }
}

TEST(ServerHttp2, OversizedHeadersGet431) {
  ServerOptions options;
  // The 2000-byte field goes over this limit; on HTTP/2 only that stream gets 431, and stream 3 on
  // the same connection is still answered.
  options.max_header_bytes = 1024;
  TestServer server([](Request& request) -> asio::awaitable<Response> { co_return path_answer_or_alive(request); },
                    options);
  RawH2 h2(server.port());
  h2.request(1, "GET", "/big", true, {{"x-big", std::string(2000, 'a')}});
  EXPECT_EQ(h2.wait_stream(1).status, "431");
  h2.request(3, "GET", "/small");
  StreamAnswer small = h2.wait_stream(3);
  EXPECT_EQ(small.status, "200");
  EXPECT_EQ(small.body, "/small");
}

// Shared with the handler by value, so that nothing dangles when a
// connection outlives the test body.
struct StreamScript {
  asio::io_context channel_context;  // never run: completions go to the receiver's executor
  // Room for 16 tokens, so a test can queue pieces before the source has pulled any.
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(channel_context, 16);
  std::shared_ptr<Signal> cancelled = std::make_shared<Signal>();
  std::shared_ptr<Signal> destroyed = std::make_shared<Signal>();
  // Set by /hold only when its wait ended through cancellation.
  std::shared_ptr<Signal> handler_cancelled = std::make_shared<Signal>();
  std::shared_ptr<Signal> handler_started = std::make_shared<Signal>();
  std::shared_ptr<Signal> second_pull = std::make_shared<Signal>();

  // /stream answers with the scripted source; /hold waits in the handler
  // until cancelled; anything else answers "alive".
  Handler handler() {
    return [channel = channel, cancelled = cancelled, destroyed = destroyed, handler_cancelled = handler_cancelled,
            handler_started = handler_started, second_pull = second_pull](Request& request) -> asio::awaitable<Response> {
      if (request.path() == "/stream") {
        co_return stream_answer(std::make_unique<ScriptedSource>(channel, cancelled, destroyed, second_pull),
                                {{"content-type", "text/event-stream"}});
      }
      if (request.path() == "/hold") {
        handler_started->set();
        // A timer set to the largest time point never fires; only cancellation of the handler ends
        // the wait.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) handler_cancelled->set();
        // Reached also when cancelled, but by then the client has gone, so this answer is never
        // expected to arrive.
        co_return text_answer(500, "not cancelled");
      }
      co_return text_answer(200, "alive");
    };
  }
  // try_send fails when 16 tokens are already waiting or the channel is closed, and the ASSERT
  // reports that case.
  void feed(std::string_view token) { ASSERT_TRUE(channel->try_send(boost::system::error_code(), std::string(token))); }
};

struct StreamServer {
  // The destructor body runs before any member is destroyed, so a source still waiting wakes with
  // channel_closed before the server is taken down.
  ~StreamServer() { fixture.channel->close(); }
  StreamScript fixture;
  // Declared after fixture, so the handler is built from a fixture that already exists, and the
  // server is destroyed first.
  TestServer server{fixture.handler()};
};

class StreamTest : public ServerTest, protected StreamServer {};
class StreamH2Test : public ::testing::Test, protected StreamServer {};

INSTANTIATE_TEST_SUITE_P(Protocols, StreamTest, ::testing::Values(HttpVersion::Http1, HttpVersion::Http2PriorKnowledge),
                         [](const auto& info) { return info.param == HttpVersion::Http1 ? "Http1" : "Http2"; });

TEST_P(StreamTest, EachPieceReachesTheClientBeforeTheNextIsMade) {
  const std::vector<std::string> pieces = {"data: a\n\n", "data: bb\n\n", "data: ccc\n\n"};
  std::vector<std::string> received;
  HttpRequest request = make_request(version(), "GET", server.url("/stream"));
  // The next piece is made only once the client has the previous one.
  request.on_body = [&](std::string_view piece) {
    received.emplace_back(piece);
    // After piece k arrives, piece k+1 is fed; after the third, received has size 3 and the end
    // token is fed instead. The test relies on curl passing each piece to on_body separately.
    fixture.feed(received.size() < pieces.size() ? std::string_view(pieces[received.size()]) : end_token);
    return true;
  };
  // Only the first piece is queued; every later piece depends on the client having received the
  // previous one.
  fixture.feed(pieces[0]);
  HttpResult result = support::http_request(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(received, pieces);
  EXPECT_EQ(result.header("content-type"), "text/event-stream");
  EXPECT_EQ(result.header("content-length"), std::nullopt);
  // A streamed answer has no length: HTTP/1.1 uses chunked framing, and HTTP/2 ends the body with
  // END_STREAM.
  EXPECT_EQ(result.header("transfer-encoding"), h2() ? std::nullopt : std::optional<std::string>("chunked"));
  EXPECT_TRUE(fixture.destroyed->wait());
}

TEST_P(StreamTest, SourceErrorEndsTheAnswerAbnormally) {
  fixture.feed("partial");
  // Both tokens are queued before the request: the source yields "partial" and then fails.
  fixture.feed(error_token);
  HttpResult result = support::http_request(make_request(version(), "GET", server.url("/stream")));
  EXPECT_FALSE(result.ok());
  if (h2()) {
    // This curl drops what it got of a reset stream; the raw-frame test below sees it.
    EXPECT_EQ(result.curl_code, CURLE_HTTP2_STREAM);
    EXPECT_NE(result.error.find("INTERNAL_ERROR"), std::string::npos) << result.error;
  } else {
    // On HTTP/1.1 the status and the piece already sent still reach the client, and the answer
    // ends without being complete.
    EXPECT_EQ(result.curl_code, CURLE_PARTIAL_FILE) << result.error;
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "partial");
  }
  EXPECT_TRUE(fixture.destroyed->wait());
  expect_serving(server, version());
}

TEST_F(StreamH2Test, SourceErrorResetsOnlyItsStream) {
  fixture.feed("partial");
  fixture.feed(error_token);
  RawH2 h2(server.port());
  h2.request(1, "GET", "/stream");
  StreamAnswer broken = h2.wait_stream(1);
  EXPECT_EQ(broken.status, "200");
  EXPECT_EQ(broken.body, "partial");
  // The server resets the stream with INTERNAL_ERROR after the DATA already sent.
  EXPECT_EQ(broken.reset_code, internal_error);
  h2.request(3, "GET", "/alive");
  StreamAnswer next = h2.wait_stream(3);
  EXPECT_EQ(next.status, "200");
  EXPECT_EQ(next.body, "alive");
}

TEST_F(StreamH2Test, ClientResetCancelsOnlyItsStream) {
  RawH2 h2(server.port());
  h2.request(1, "GET", "/hold");
  // Waits until the handler is inside its wait, so that the reset cancels a running handler.
  ASSERT_TRUE(fixture.handler_started->wait());
  h2.reset(1, cancel);
  EXPECT_TRUE(fixture.handler_cancelled->wait());
  h2.request(3, "GET", "/alive");
  StreamAnswer next = h2.wait_stream(3);
  EXPECT_EQ(next.status, "200");
  EXPECT_EQ(next.body, "alive");
}

TEST_P(StreamTest, ClientLeavingMidAnswerCancelsTheSource) {
  fixture.feed("first");
  HttpRequest request = make_request(version(), "GET", server.url("/stream"));
  // Leaves once the source waits for its second piece.
  request.on_body = [this](std::string_view) {
    // Blocks curl's thread until the server asks for a second piece; returning false then makes
    // curl drop the connection with CURLE_WRITE_ERROR.
    fixture.second_pull->wait();
    return false;
  };
  HttpResult result = support::http_request(request);
  EXPECT_EQ(result.curl_code, CURLE_WRITE_ERROR);
  // The source is waiting on an empty channel when the client leaves, so its wait ends with an
  // error other than closing and sets cancelled.
  EXPECT_TRUE(fixture.cancelled->wait());
  EXPECT_TRUE(fixture.destroyed->wait());
  expect_serving(server, version());
}

TEST_P(StreamTest, ClientLeavingBeforeTheAnswerCancelsTheHandler) {
  support::RawSocket socket(server.port());
  if (h2()) {
    socket.send(std::string(h2_preface) + h2_frame(Settings, 0, 0, "") +
                h2_frame(HeadersFrame, end_stream | end_headers, 1, hpack_request("GET", "/hold")));
  } else {
    socket.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(fixture.handler_started->wait());
  socket.close();
  EXPECT_TRUE(fixture.handler_cancelled->wait());
  expect_serving(server, version());
}

// --- HTTP/1.1 on the wire -----------------------------------------------------

TEST(ServerHttp1, WireBytesAreExactlyTheAnswer) {
  TestServer server([&](Request& request) -> asio::awaitable<Response> {
    if (request.path() == "/no-content") co_return text_answer(204, "ignored", {{"X-A", "1"}});
    if (request.path() == "/not-modified") co_return text_answer(304, "ignored");
    if (request.path() == "/stream") {
      // Created on the handler's executor with room for eight, so the four pieces and the end
      // token all fit before the source pulls any.
      auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 8);
      // The empty piece makes no chunk, since a zero-size chunk would end the body: the answer
      // below has only the chunks 1, 2 and 3.
      for (auto piece : {"a", "", "bb", "ccc"}) ch->try_send(boost::system::error_code(), std::string(piece));
      ch->try_send(boost::system::error_code(), std::string(end_token));
      co_return stream_answer(std::make_unique<ScriptedSource>(ch, nullptr, nullptr));
    }
    co_return text_answer(200, "hello", {{"X-A", "1"}});
  });
  struct Case {
    std::string name, request, answer;
  };
  // HEAD keeps content-length 5 but sends no body; 204 and 304 carry no length at all; HEAD of a
  // stream carries no transfer-encoding.
  const Case cases[] = {
      {"bytes", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-length: 5\r\n\r\nhello"},
      {"head", "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-length: 5\r\n\r\n"},
      {"204", "GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"304", "GET /not-modified HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 304 Not Modified\r\n\r\n"},
      {"chunked", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1\r\na\r\n2\r\nbb\r\n3\r\nccc\r\n0\r\n\r\n"},
      {"head of a stream", "HEAD /stream HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n"},
      {"http/1.0 stream", "GET /stream HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\nabbccc"},
      {"ignored body bytes are no request",
       "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 19\r\n\r\nGET /x HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-length: 5\r\n\r\nhello"},
  };
  // All of them pipelined on one connection, then each alone.
  std::string all_requests, all_answers;
  for (const auto& c : cases) {
    // Its answer is delimited by the connection closing, so nothing after it on the same
    // connection could be told apart.
    if (c.name.starts_with("http/1.0")) continue;
    all_requests += c.request;
    all_answers += c.answer;
  }
  support::RawSocket pipelined(server.port());
  pipelined.send(all_requests);
  // All the answers must come back in request order, and nothing else.
  EXPECT_EQ(pipelined.read_until(all_answers, guard), all_answers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawSocket socket(server.port());
    socket.send(c.request);
    EXPECT_EQ(socket.read_until(c.answer, guard), c.answer);
  }
}

TEST(ServerHttp1, ChunkedRequestBodiesAreReadUnderTheLimit) {
  TestServer server(echo_body_handler(8));
  struct Case {
    std::string chunks;
    std::string answer_start;
  };
  // 3 + 5 = 8 fits the limit of 8; 3 + 6 = 9 is over it and gets 413; "zz" is not a hex chunk size
  // and gets 400.
  const Case cases[] = {
      {"3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", "HTTP/1.1 200 OK\r\ncontent-length: 8\r\n\r\nabcdefgh"},
      {"3\r\nabc\r\n6\r\ndefghi\r\n0\r\n\r\n", "HTTP/1.1 413 Payload Too Large\r\n"},
      {"zz\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks);
    support::RawSocket socket(server.port());
    socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    const std::string& received = socket.read_until(c.answer_start, guard);
    EXPECT_TRUE(received.starts_with(c.answer_start)) << received;
  }
}

TEST(ServerHttp1, DeclaredLengthOverTheLimitFailsWithoutReading) {
  TestServer server(echo_body_handler(100));
  // No body byte is ever sent: an answer proves that none was waited for.
  support::RawSocket socket(server.port());
  socket.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  const std::string& received = socket.read_until("too large", guard);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << received;
  // The million declared bytes are never read, so the connection cannot be reused and the answer
  // says it will close.
  EXPECT_NE(received.find("connection: close\r\n"), std::string::npos) << received;
  socket.read_until_close(guard);
  EXPECT_TRUE(socket.peer_closed());
  expect_serving(server, HttpVersion::Http1);
}

TEST(ServerHttp1, MalformedInputIsRefusedAndServingGoesOn) {
  ServerOptions options;
  options.max_header_bytes = 1024;
  TestServer server(echo_body_handler(100), options);
  struct Case {
    std::string name, bytes, answer_start;
  };
  // The cases with an answer expect it followed by a close; the cut ones expect no answer at all.
  const Case cases[] = {
      {"request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"header line", "GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"content length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"oversized headers", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"cut mid-request", "GET / HTTP/1.1\r\nHost: x", ""},
      {"cut mid-body", "POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawSocket socket(server.port());
    socket.send(c.bytes);
    if (c.answer_start.empty()) {
      // Nothing comes back for cut input, so the client ends the connection itself.
      socket.close(true);
    } else {
      const std::string& received = socket.read_until_close(guard);
      EXPECT_TRUE(received.starts_with(c.answer_start)) << received;
      EXPECT_TRUE(socket.peer_closed());
    }
    expect_serving(server, HttpVersion::Http1);
  }
}

TEST(ServerHttp1, HandlersOfManyConnectionsRunAtOnce) {
  constexpr int clients = 8;
  asio::io_context channel_context;  // never run: completions go to the receiver's executor
  // Room for all eight releases, so the last handler can send them all even before any of the
  // others is receiving.
  auto release = std::make_shared<Channel>(channel_context, clients);
  std::atomic<int> arrived = 0;
  TestServer server([&arrived, release](Request&) -> asio::awaitable<Response> {
    // The last to arrive lets everyone go: serialised handlers would never get there.
    if (++arrived == clients) {
      for (int i = 0; i < clients; ++i) release->try_send(boost::system::error_code(), std::string());
    }
    co_await release->async_receive(asio::use_awaitable);
    co_return text_answer(200, "released");
  });
  std::vector<std::future<HttpResult>> results;
  for (int i = 0; i < clients; ++i) {
    // Each request runs on its own thread on its own connection; all eight must be in their
    // handlers at once for any of them to finish.
    results.push_back(std::async(std::launch::async, [&] {
      return support::http_request(HttpVersion::Http1, "GET", server.url("/wait"));
    }));
  }
  for (auto& r : results) {
    HttpResult result = r.get();
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.body, "released");
  }
}

TEST(ServerAccept, ClosingTheAcceptorEndsServe) {
  TestServer server(echo_body_handler(1));
  expect_serving(server, HttpVersion::Http1);
  // Once accepting stops, a new connection fails, while serve's end is reported as true.
  EXPECT_TRUE(server.stop_accepting());
  EXPECT_FALSE(support::http_request(HttpVersion::Http1, "GET", server.url("/alive")).ok());
}

}  // namespace
}  // namespace tarnwick::http

// --- answer heads on the wire: dropped fields, interim answers, closing ------

namespace tarnwick::http {
namespace {

// An nghttp2 client session over a raw socket that keeps every header block
// of an answer as it came off the wire. Its HTTP checks are off, so a field
// the server should never have sent shows here instead of being filtered.
class H2WireClient {
 public:
  struct Stream {
    // Header fields are kept exactly as decoded, because with HTTP checks off nghttp2 passes every
    // field through.
    std::vector<support::HeaderList> blocks;  // one per HEADERS frame, fields in order
    std::string body;
    bool ended = false;  // END_STREAM or a reset from the server
    std::string upload;
    std::size_t uploaded = 0;
    bool upload_waits_for_continue = false;
    bool continued = false;  // a 100 arrived

    // The statuses of every HEADERS frame in order, such as "100" and then "200".
    std::vector<std::string> statuses() const {
      std::vector<std::string> out;
      for (const auto& block : blocks) {
        for (const auto& [name, value] : block) {
          if (name == ":status") out.push_back(value);
        }
      }
      return out;
    }
  };

  explicit H2WireClient(std::uint16_t port) : socket_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Turns off nghttp2's HTTP checks so that no forbidden field sent by the server gets filtered
    // out before the test sees it.
    nghttp2_option_set_no_http_messaging(option, 1);
    // `this` is the user data that every static callback gets back through self().
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    // Only queued here; it goes out with the preface on the first exchange().
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2WireClient() { nghttp2_session_del(session_); }
  H2WireClient(const H2WireClient&) = delete;
  H2WireClient& operator=(const H2WireClient&) = delete;

  // With `upload`, the head leaves END_STREAM off and the body follows it, or
  // with `after_continue` only once a 100 has arrived.
  std::int32_t request(std::string_view path, const support::HeaderList& extra = {},
                       std::optional<std::string> upload = std::nullopt, bool after_continue = false) {
    // Lives only for this call: nghttp2_submit_request makes its own copy of the fields.
    const test::RequestFields fields(path, upload.has_value(), extra);
    auto stream = std::make_unique<Stream>();
    stream->upload = upload.value_or("");
    stream->upload_waits_for_continue = after_continue;
    nghttp2_data_provider provider{};
    // The Stream is owned through unique_ptr, so its address stays the same when streams_ changes.
    provider.source.ptr = stream.get();
    provider.read_callback = read_upload;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), upload ? &provider : nullptr, nullptr);
    // A failed submit returns a negative id and stores nothing, and wait() on that id would then
    // throw.
    if (id > 0) streams_[id] = std::move(stream);
    return id;
  }

  // Exchanges frames until the stream ended, the server closed or the guard passed.
  const Stream& wait(std::int32_t id) {
    Stream& stream = *streams_.at(id);
    while (!stream.ended && exchange()) {
    }
    return stream;
  }

 private:
  // Sends what the session has, then feeds it what arrives; false when nothing more can come.
  bool exchange() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      // Drains everything the session has queued; zero means nothing is left, and a negative value
      // is an error.
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      if (!socket_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return false;
    }
    bool more = socket_.read_some(guard);
    // Only the bytes not yet given to the session; received() holds everything read since the
    // connection opened.
    std::string_view fresh = std::string_view(socket_.received()).substr(fed_);
    fed_ += fresh.size();
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()) < 0)
      return false;
    // Done after mem_recv, because on_header queues a stream for resuming while it takes in a 100;
    // the upload then goes out on the next exchange().
    for (std::int32_t id : resume_) nghttp2_session_resume_data(session_, id);
    resume_.clear();
    // False once the read fails, which ends every wait() loop.
    return more;
  }

  static H2WireClient& self(void* p) { return *static_cast<H2WireClient*>(p); }
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    // Each HEADERS frame starts its own block, so a 100 and the final head are kept apart.
    if (Stream* stream = self(p).find(frame->hd.stream_id)) stream->blocks.emplace_back();
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    Stream* stream = self(p).find(frame->hd.stream_id);
    if (stream == nullptr || stream->blocks.empty()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    // Only the first 100 releases the held upload; later ones are just recorded.
    if (n == ":status" && v == "100" && !stream->continued) {
      stream->continued = true;
      self(p).resume_.push_back(frame->hd.stream_id);
    }
    stream->blocks.back().emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* p) {
    if (Stream* stream = self(p).find(id)) stream->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    Stream* stream = self(p).find(frame->hd.stream_id);
    if (stream != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) &&
        (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)) {
      stream->ended = true;
    }
    return 0;
  }
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    // Also called when the server resets the stream, so a reset ends wait() too.
    if (Stream* stream = self(p).find(id)) stream->ended = true;
    return 0;
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    // Held back until a 100 arrives; exchange() resumes the stream after that.
    if (stream->upload_waits_for_continue && !stream->continued) return NGHTTP2_ERR_DEFERRED;
    std::size_t n = std::min(length, stream->upload.size() - stream->uploaded);
    std::copy_n(stream->upload.data() + stream->uploaded, n, buf);
    stream->uploaded += n;
    // Sends in pieces of at most `length` and marks EOF with the last byte; an empty upload gives
    // EOF at once with zero bytes.
    if (stream->uploaded == stream->upload.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  support::RawSocket socket_;
  nghttp2_session* session_ = nullptr;
  // How much of the socket's received bytes the session has already been given.
  std::size_t fed_ = 0;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::vector<std::int32_t> resume_;
};

// Values that would end the field early, or hide a NUL, if written as given.
const Header unsendable_values[] = {
    {"x-crlf", "a\r\nx-injected: 1"},
    {"x-lf", "a\nx-injected: 2"},
    {"x-cr", "a\rb"},
    {"x-nul", std::string("a\0b", 3)},
};

TEST_P(ServerTest, AnswerHeaderValuesWithLineBreaksOrNulAreDropped) {
  TestServer server([](Request&) -> asio::awaitable<Response> {
    Headers headers{{"x-good", "ok"}};
    // The unsendable fields come between two good ones, so what matters is whether the field after
    // them still goes out.
    for (const auto& header : unsendable_values) headers.append(header.name, header.value);
    // A good field after the dropped ones still goes out.
    headers.append("x-after", "yes");
    co_return text_answer(200, "body", std::move(headers));
  });
  // The good fields in the order the handler gave them, followed by the framing one the server
  // adds.
  const support::HeaderList sendable = {{"x-good", "ok"}, {"x-after", "yes"}, {"content-length", "4"}};

  HttpResult result = support::http_request(version(), "GET", server.url("/headers"));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "body");
  EXPECT_EQ(result.headers, sendable);
  // Had a CRLF been written as given, the text after it would have shown up as its own field.
  EXPECT_EQ(result.header("x-injected"), std::nullopt);

  // What the server wrote, field by field.
  if (h2()) {
    H2WireClient client(server.port());
    const auto& answer = client.wait(client.request("/headers"));
    ASSERT_EQ(answer.blocks.size(), 1u);
    // Checks the exact field list of the single HEADERS frame, with :status first and the dropped
    // fields absent.
    support::HeaderList expected = {{":status", "200"}};
    expected.insert(expected.end(), sendable.begin(), sendable.end());
    EXPECT_EQ(answer.blocks[0], expected);
    EXPECT_EQ(answer.body, "body");
  } else {
    // The exact bytes: the dropped fields leave no line at all.
    const std::string answer = "HTTP/1.1 200 OK\r\nx-good: ok\r\nx-after: yes\r\ncontent-length: 4\r\n\r\nbody";
    support::RawSocket socket(server.port());
    socket.send("GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string& received = socket.read_until(answer, guard);
    EXPECT_EQ(received, answer);
    EXPECT_EQ(received.find("x-injected"), std::string::npos);
  }
}

// "/read" echoes the body it reads; "/ignore" answers without reading it.
Handler continue_handler() {
  return [](Request& request) -> asio::awaitable<Response> {
    // Answers without reading the body, so no 100 should be sent for it.
    if (request.path() == "/ignore") co_return text_answer(200, "ignored");
    auto body = co_await request.read_body(1024);
    // Reading the body is what makes the server send a 100 to a client that is waiting for one.
    co_return body ? text_answer(200, *body) : text_answer(400, body.error().message);
  };
}

struct ContinueCase {
  std::string path;
  std::vector<std::string> statuses;  // every answer head the client saw, in order
  std::string body;
};

// /read expects an interim 100 followed by the final 200; /ignore expects only the 200 and never
// receives the body.
const ContinueCase continue_cases[] = {
    {"/read", {"100", "200"}, "hello"},
    {"/ignore", {"200"}, "ignored"},
};

TEST(ServerHttp2, InterimContinueOnlyWhenTheHandlerReadsTheBody) {
  TestServer server(continue_handler());
  for (const auto& c : continue_cases) {
    SCOPED_TRACE(c.path);
    H2WireClient client(server.port());
    // As a client that holds the body back until it is asked for.
    const auto& answer = client.wait(
        client.request(c.path, {{"expect", "100-continue"}, {"content-length", "5"}}, "hello", /*after_continue=*/true));
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.statuses(), c.statuses);
    // Each answer head, interim or final, comes in its own HEADERS frame.
    EXPECT_EQ(answer.blocks.size(), c.statuses.size()) << "one HEADERS frame per answer head";
    EXPECT_EQ(answer.body, c.body);
  }
}

TEST(ServerHttp1, InterimContinueOnlyWhenTheHandlerReadsTheBody) {
  TestServer server(continue_handler());
  constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";
  for (const auto& c : continue_cases) {
    SCOPED_TRACE(c.path);
    support::RawSocket socket(server.port());
    // Only the head is sent; the body follows only once the 100 has come.
    socket.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", c.path));
    const std::string final_end = "\r\n\r\n" + c.body;
    // For /ignore no 100 comes, so the body is never sent and the answer must come without it.
    if (c.statuses.front() == "100") {
      EXPECT_EQ(socket.read_until(continue_line, guard), continue_line);
      socket.send("hello");
    }
    const std::string& received = socket.read_until(final_end, guard);
    std::vector<std::string> statuses;
    // Collects the three-digit code after each "HTTP/1.1 ", covering the 100 line and the final
    // line alike.
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
      statuses.push_back(received.substr(at + 9, 3));
    }
    EXPECT_EQ(statuses, c.statuses) << received;
    EXPECT_TRUE(received.ends_with(final_end)) << received;
  }
}

TEST(ServerHttp1, HandlersConnectionCloseEndsTheConnectionAfterTheAnswer) {
  // A plain close, and close as one entry in a list; both must end the connection.
  const std::string values[] = {"close", "keep-alive, close"};
  for (const auto& value : values) {
    SCOPED_TRACE(value);
    TestServer server([value](Request&) -> asio::awaitable<Response> {
      co_return text_answer(200, "last", {{"connection", value}});
    });
    // Either value goes out as "connection: close", after content-length.
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 4\r\nconnection: close\r\n\r\nlast";
    support::RawSocket socket(server.port());
    socket.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(socket.read_until(answer, guard), answer);
    // A request after it is never answered: the server has closed.
    socket.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    // Everything received up to the close is still just the first answer; the second request got
    // nothing.
    EXPECT_EQ(socket.read_until_close(guard), answer);
    EXPECT_TRUE(socket.peer_closed());
  }
}

}  // namespace
}  // namespace tarnwick::http
