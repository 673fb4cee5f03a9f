// HTTP/2 bounds and client deadlines over real loopback sockets, seen frame by
// frame through an nghttp2 client session: refused and reset streams, GOAWAY
// codes, and when the server closes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/limits.hpp"
#include "http/server.hpp"
#include "http/h2_request_fields.hpp"
#include "http/test_server.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::guard;
using test::Signal;
using test::TestServer;

// Every deadline of the tests that shorten them; the slow paths take three times it.
constexpr std::chrono::milliseconds deadline = 200ms;
constexpr std::chrono::milliseconds slow = 3 * deadline;

ServerOptions short_deadlines() {
  ServerOptions options;
  options.idle_timeout = deadline;
  options.body_gap_timeout = deadline;
  options.write_gap_timeout = deadline;
  return options;
}

Response text_answer(std::uint16_t status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// When something happened on a server thread, for the test thread.
struct Moment {
  Signal signal;
  std::atomic<Clock::time_point> at{};
  void mark() {
    at = Clock::now();
    signal.set();
  }
};

// An nghttp2 client session on a blocking loopback socket. What the session
// queued is written before each read, what arrives is fed to it, and what the
// server said is kept per stream and for the connection. Frames nghttp2 would
// never send (empty DATA) go out raw between the session's own.
class H2Client {
 public:
  struct Stream {
    std::optional<std::string> status;
    std::string body;
    Clock::time_point body_at{};              // when its last bytes came
    std::optional<std::uint32_t> reset_code;  // from the server's RST_STREAM
    bool ended = false;                       // the server's END_STREAM or RST_STREAM
    Clock::time_point ended_at{};
    void end() {
      if (!ended) ended_at = Clock::now();
      ended = true;
    }
    // The request body as far as it is known; END_STREAM only once it ends.
    std::string upload;
    std::size_t uploaded = 0;
    bool upload_ends = true;
  };

  // Without `grants_window` the client sends no WINDOW_UPDATE of its own:
  // what it receives closes its windows for good.
  explicit H2Client(std::uint16_t port, const std::vector<nghttp2_settings_entry>& settings = {},
                    bool grants_window = true)
      : socket_(port) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    // Header blocks past the server's bounds are what some tests send.
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_max_send_header_block_length(option, 64 * 1024 * 1024);
    if (!grants_window) nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    flush();
  }
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A GET, or with `body` a POST whose body stays open unless `body_ends`.
  std::int32_t request(std::string_view path, const support::HeaderList& extra = {},
                       std::optional<std::string> body = std::nullopt, bool body_ends = true) {
    const test::RequestFields fields(path, body.has_value(), extra);
    auto stream = std::make_unique<Stream>();
    stream->upload = body.value_or("");
    stream->upload_ends = body_ends;
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = read_upload;
    const std::int32_t id =
        nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), body ? &provider : nullptr, nullptr);
    if (id > 0) streams_[id] = std::move(stream);
    flush();
    return id;
  }
  void trailers(std::int32_t id, const support::HeaderList& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_submit_trailer(session_, id, nva.data(), nva.size());
    flush();
  }
  void send_body(std::int32_t id, std::string_view more, bool ends) {
    Stream& stream = *streams_.at(id);
    stream.upload += more;
    stream.upload_ends = ends;
    nghttp2_session_resume_data(session_, id);
    flush();
  }
  void reset(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    flush();
  }
  void grant(std::int32_t id, std::int32_t size) {
    nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, id, size);
    flush();
  }
  void widen_connection_window(std::int32_t size) {
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, size);
    flush();
  }
  int ping() { return nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
  int settings() { return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0); }
  void raw(std::string_view frame) {
    flush();
    socket_.send(frame);
    last_send_ = Clock::now();
  }

  // Exchanges frames until `done`, the server closed, or the timeout passed.
  template <class Done>
  bool until(Done done, std::chrono::milliseconds timeout = guard) {
    const auto end = Clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (socket_.peer_closed() || failed_ || left <= 0ms) return done();
      pump(std::min(left, std::chrono::milliseconds(20)));
    }
    return true;
  }
  // Keeps the connection served (reads, acknowledgements) for a while.
  void keep_up_for(std::chrono::milliseconds time) {
    until([] { return false; }, time);
  }
  const Stream& stream(std::int32_t id) const { return *streams_.at(id); }
  const Stream& wait(std::int32_t id) {
    const Stream& stream = *streams_.at(id);
    until([&] { return stream.ended; });
    return stream;
  }
  bool wait_closed() {
    return until([this] { return socket_.peer_closed(); });
  }

  bool server_closed() const { return socket_.peer_closed(); }
  std::optional<std::uint32_t> goaway_code() const { return goaway_code_; }
  Clock::time_point goaway_at() const { return goaway_at_; }
  std::optional<Clock::time_point> closed_at() const { return closed_at_; }
  Clock::time_point last_send() const { return last_send_; }
  int ping_acks() const { return ping_acks_; }
  // Until the server's SETTINGS came and their ACK went out: raw frames sent
  // then are not split by the session's own.
  bool settled() {
    const bool seen = until([this] { return settings_seen_; });
    flush();
    return seen;
  }

 private:
  void flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return;
      if (!socket_.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return;
      last_send_ = Clock::now();
    }
  }
  void pump(std::chrono::milliseconds wait) {
    flush();
    socket_.read_some(wait);
    if (socket_.peer_closed() && !closed_at_) closed_at_ = Clock::now();
    std::string_view fresh = std::string_view(socket_.received()).substr(fed_);
    fed_ += fresh.size();
    if (!fresh.empty() && !failed_ &&
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()) < 0) {
      failed_ = true;
    }
  }

  static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }
  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    Stream* stream = self(p).find(frame->hd.stream_id);
    if (stream != nullptr && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
      stream->status = std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* p) {
    if (Stream* stream = self(p).find(id)) {
      stream->body.append(reinterpret_cast<const char*>(data), len);
      stream->body_at = Clock::now();
    }
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    H2Client& client = self(p);
    Stream* stream = client.find(frame->hd.stream_id);
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        client.goaway_code_ = frame->goaway.error_code;
        client.goaway_at_ = Clock::now();
        break;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) ++client.ping_acks_;
        break;
      case NGHTTP2_SETTINGS:
        if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) client.settings_seen_ = true;
        break;
      case NGHTTP2_RST_STREAM:
        if (stream != nullptr) {
          stream->reset_code = frame->rst_stream.error_code;
          stream->end();
        }
        break;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        if (stream != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) stream->end();
        break;
      default:
        break;
    }
    return 0;
  }
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    if (Stream* stream = self(p).find(id)) stream->end();
    return 0;
  }
  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, stream->upload.size() - stream->uploaded);
    if (n == 0 && !stream->upload_ends) return NGHTTP2_ERR_DEFERRED;
    std::copy_n(stream->upload.data() + stream->uploaded, n, buf);
    stream->uploaded += n;
    if (stream->uploaded == stream->upload.size() && stream->upload_ends) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  support::RawSocket socket_;
  nghttp2_session* session_ = nullptr;
  std::size_t fed_ = 0;
  bool failed_ = false;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::optional<std::uint32_t> goaway_code_;
  Clock::time_point goaway_at_{};
  std::optional<Clock::time_point> closed_at_;
  Clock::time_point last_send_ = Clock::now();
  int ping_acks_ = 0;
  bool settings_seen_ = false;
};

// A frame of `type` with `flags` on `stream`.
std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream, std::string_view payload) {
  std::string out(9, '\0');
  out[0] = static_cast<char>((payload.size() >> 16) & 0xff);
  out[1] = static_cast<char>((payload.size() >> 8) & 0xff);
  out[2] = static_cast<char>(payload.size() & 0xff);
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((stream >> (24 - 8 * i)) & 0xff);
  return out.append(payload);
}

// A DATA frame without payload or END_STREAM.
std::string empty_data_frame(std::int32_t stream) { return frame(NGHTTP2_DATA, NGHTTP2_FLAG_NONE, stream, ""); }

// --- what the handlers do, and what they saw ---------------------------------

// Shared with the handler by value, so that nothing dangles when a connection
// outlives the test body.
struct Seen {
  std::atomic<int> handled{0};
  Moment body_failed;
  std::atomic<BodyError::Kind> body_kind{BodyError::Kind::TooLarge};
  std::atomic<Clock::duration> body_wait{};
  Moment source_gone;
  // Handlers of /wait that have their bodies, and whether they may answer.
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
};

// Pieces of 16 KiB as fast as they are pulled, never an end.
class EndlessSource final : public BodySource {
 public:
  explicit EndlessSource(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
  ~EndlessSource() override { seen_->source_gone.mark(); }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return std::string(16 * 1024, 'e');
  }

 private:
  std::shared_ptr<Seen> seen_;
};

// "first", then nothing for longer than any deadline, then "second" and the end.
class SilentSource final : public BodySource {
 public:
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    switch (pulls_++) {
      case 0:
        co_return std::string("first");
      case 1:
        co_await sleep_for(slow);
        co_return std::string("second");
      default:
        co_return std::nullopt;
    }
  }

 private:
  int pulls_ = 0;
};

// /read reads the body, /wait reads it and holds it until released, /slow
// answers after `slow`, /endless and /silent stream from those sources;
// anything else answers at once.
Handler scene(std::shared_ptr<Seen> seen) {
  return [seen](Request& request) -> asio::awaitable<Response> {
    ++seen->handled;
    const std::string_view path = request.path();
    if (path == "/read") {
      const auto start = Clock::now();
      auto body = co_await request.read_body(1024 * 1024);
      if (body) co_return text_answer(200, *body);
      seen->body_kind = body.error().kind;
      seen->body_wait = Clock::now() - start;
      seen->body_failed.mark();
      co_return text_answer(400, body.error().message);
    }
    if (path == "/wait") {
      auto body = co_await request.read_body(1024 * 1024);
      if (!body) co_return text_answer(400, body.error().message);
      ++seen->waiting;
      while (!seen->release) co_await sleep_for(5ms);
      co_return text_answer(200, std::to_string(body->size()));
    }
    if (path == "/slow") {
      co_await sleep_for(slow);
      co_return text_answer(200, "slow");
    }
    Response response;
    if (path == "/endless") {
      response.body = std::make_unique<EndlessSource>(seen);
    } else if (path == "/silent") {
      response.body = std::make_unique<SilentSource>();
    } else {
      response.body = std::string("alive");
    }
    co_return response;
  };
}

// --- streams and their handlers ----------------------------------------------

TEST(Http2Streams, HandlersOfResetStreamsStillCountAgainstTheBound) {
  constexpr int bound = static_cast<int>(limits::max_concurrent_streams);
  struct Crowd {
    std::atomic<int> started{0}, finished{0};
    std::atomic<bool> released{false};
  };
  auto crowd = std::make_shared<Crowd>();
  TestServer server([crowd](Request& request) -> asio::awaitable<Response> {
    ++crowd->started;
    if (request.path() == "/deaf") {
      // Deaf to cancellation: it goes on after its stream is reset, until released.
      co_await asio::this_coro::throw_if_cancelled(false);
      while (!crowd->released) co_await sleep_for(5ms);
      ++crowd->finished;
    }
    co_return text_answer(200, "done");
  });
  // Lets the deaf handlers go however the test ends, before the server stops.
  struct Release {
    std::shared_ptr<Crowd> crowd;
    ~Release() { crowd->released = true; }
  } release{crowd};

  H2Client client(server.port());
  std::vector<std::int32_t> deaf;
  for (int i = 0; i < bound; ++i) deaf.push_back(client.request("/deaf"));
  ASSERT_TRUE(client.until([&] { return crowd->started == bound; })) << crowd->started;
  for (std::int32_t id : deaf) client.reset(id, NGHTTP2_CANCEL);

  const auto& refused = client.wait(client.request("/alive"));
  EXPECT_EQ(refused.reset_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(refused.status, std::nullopt);
  EXPECT_EQ(crowd->started, bound) << "the refused stream's handler ran";
  EXPECT_EQ(crowd->finished, 0) << "the reset streams' handlers should still be running";

  crowd->released = true;
  ASSERT_TRUE(client.until([&] { return crowd->finished == bound; }));
  // The last handlers may still be unwinding: a refused stream is retried, as
  // a client may.
  std::optional<std::string> status;
  for (const auto end = Clock::now() + guard; !status && Clock::now() < end && !client.server_closed();) {
    const auto& answer = client.wait(client.request("/alive"));
    if (answer.reset_code == NGHTTP2_REFUSED_STREAM) {
      client.keep_up_for(10ms);
      continue;
    }
    status = answer.status;
    EXPECT_EQ(answer.body, "done");
  }
  EXPECT_EQ(status, "200");
}

TEST(Http2Streams, ResetCancelsItsHandlerAtOnceAndOnlyIt) {
  // Far below the server's own deadlines at their defaults (30 s and more),
  // which could otherwise end the handler.
  constexpr auto at_once = 2s;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  struct Holds {
    asio::io_context channel_context;  // never run: completions go to the receiver's executor
    Channel release{channel_context, 1};
    std::atomic<int> started{0};
    std::map<std::string, Moment> ended;  // by path, made before the server starts
    std::map<std::string, std::atomic<bool>> aborted;
  };
  auto holds = std::make_shared<Holds>();
  for (const char* path : {"/a", "/b"}) {
    holds->ended[path];
    holds->aborted[path];
  }
  TestServer server([holds](Request& request) -> asio::awaitable<Response> {
    const std::string path(request.path());
    ++holds->started;
    auto [ec, ignored] = co_await holds->release.async_receive(asio::as_tuple(asio::use_awaitable));
    holds->aborted.at(path) = ec == asio::experimental::error::channel_cancelled;
    holds->ended.at(path).mark();
    co_return text_answer(200, "released");
  });

  H2Client client(server.port());
  const std::int32_t a = client.request("/a");
  const std::int32_t b = client.request("/b");
  ASSERT_TRUE(client.until([&] { return holds->started == 2; }));
  client.reset(a, NGHTTP2_CANCEL);
  const auto reset_at = client.last_send();
  ASSERT_TRUE(holds->ended.at("/a").signal.wait());
  EXPECT_TRUE(holds->aborted.at("/a"));
  EXPECT_LT(holds->ended.at("/a").at.load() - reset_at, at_once);

  EXPECT_FALSE(holds->ended.at("/b").signal.is_set());
  ASSERT_TRUE(holds->release.try_send(boost::system::error_code(), std::string()));
  const auto& other = client.wait(b);
  EXPECT_EQ(other.status, "200");
  EXPECT_EQ(other.body, "released");
  EXPECT_FALSE(holds->aborted.at("/b"));
}

// Resets faster than the allowance refills end the connection; nothing
// else is refused on the way.
TEST(Http2Streams, ResetsPastTheAllowanceEndTheConnection) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen));
  H2Client client(server.port());
  // In rounds the stream bound lets through, far faster than the refill.
  unsigned sent = 0;
  while (sent < 3 * limits::max_stream_resets_burst && !client.server_closed()) {
    for (unsigned i = 0; i < 100; ++i) client.reset(client.request("/slow"), NGHTTP2_CANCEL);
    sent += 100;
    client.keep_up_for(10ms);
  }
  EXPECT_GT(sent, limits::max_stream_resets_burst);
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// Past the process's bound on open streams a new stream is refused, however
// few its own connection has; a connection without streams is still served,
// and once streams end their places are taken again.
TEST(Http2Streams, StreamsPastTheProcessBoundAreRefusedWhileAnotherConnectionIsServed) {
  constexpr std::size_t bound = 4;
  ServerOptions options;
  options.open_streams = std::make_shared<OpenStreams>(bound);
  const auto& open = options.open_streams;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);

  H2Client holder(server.port());
  std::vector<std::int32_t> held;
  for (std::size_t i = 0; i < bound; ++i) held.push_back(holder.request("/read", {}, "part", /*body_ends=*/false));
  ASSERT_TRUE(holder.until([&] { return seen->handled == static_cast<int>(bound); })) << seen->handled;
  EXPECT_EQ(open->open(), bound);

  const auto& refused = holder.wait(holder.request("/alive"));
  EXPECT_EQ(refused.reset_code, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(refused.status, std::nullopt);
  H2Client other(server.port());
  const auto& crowded = other.wait(other.request("/alive"));
  EXPECT_EQ(crowded.status, "200");
  EXPECT_EQ(crowded.body, "alive");
  EXPECT_EQ(seen->handled, static_cast<int>(bound) + 1) << "the refused stream's handler ran";

  for (std::int32_t id : held) holder.send_body(id, "", /*ends=*/true);
  for (std::int32_t id : held) EXPECT_EQ(holder.wait(id).status, "200");
  ASSERT_TRUE(holder.until([&] { return open->open() == 0; })) << open->open();
  std::vector<std::int32_t> again;
  for (std::size_t i = 0; i < bound; ++i) again.push_back(holder.request("/alive"));
  for (std::int32_t id : again) {
    EXPECT_EQ(holder.wait(id).status, "200");
    EXPECT_EQ(holder.stream(id).reset_code, std::nullopt);
  }
  EXPECT_EQ(holder.goaway_code(), std::nullopt);
  EXPECT_EQ(other.goaway_code(), std::nullopt);
}

// --- frames without content ----------------------------------------------------

TEST(Http2Floods, FramesWithoutContentPastTheRateGetCalmDownAndClose) {
  // One more than the limit of each kind; the client's first SETTINGS comes on top.
  constexpr unsigned flood = limits::max_empty_frames_per_second + 1;
  struct Case {
    std::string name;
    std::function<void(H2Client&, std::int32_t open_stream)> send_one;
  };
  const Case cases[] = {
      {"PING", [](H2Client& c, std::int32_t) { ASSERT_EQ(c.ping(), 0); }},
      {"SETTINGS", [](H2Client& c, std::int32_t) { ASSERT_EQ(c.settings(), 0); }},
      {"empty DATA", [](H2Client& c, std::int32_t id) { c.raw(empty_data_frame(id)); }},
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    // A stream whose handler waits for the body keeps the connection busy.
    const std::int32_t open = client.request("/read", {}, "part", /*body_ends=*/false);
    for (unsigned i = 0; i < flood; ++i) c.send_one(client, open);
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

TEST(Http2Floods, PingsUnderTheRateAreAnswered) {
  struct Case {
    std::string name;
    unsigned pings;
    std::chrono::milliseconds apart;
  };
  const Case cases[] = {
      {"a few a second", 20, 50ms},
      // With the client's first SETTINGS, exactly the limit in one second.
      {"up to the limit at once", limits::max_empty_frames_per_second - 1, 0ms},
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    for (unsigned i = 0; i < c.pings; ++i) {
      ASSERT_EQ(client.ping(), 0);
      client.keep_up_for(c.apart);
    }
    EXPECT_TRUE(client.until([&] { return client.ping_acks() == static_cast<int>(c.pings); }));
    const auto& answer = client.wait(client.request("/alive"));
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(answer.body, "alive");
    EXPECT_EQ(client.goaway_code(), std::nullopt);
  }
}

// --- header blocks over the bound ------------------------------------------------

ServerOptions small_headers() {
  ServerOptions options;
  options.max_header_bytes = 1024;
  return options;
}

const support::HeaderList big_headers = {{"x-big", std::string(2000, 'a')}};

TEST(Http2Headers, OversizedBlocksGet431UntilTheLastOneEndsTheConnection) {
  constexpr int last = static_cast<int>(limits::max_oversized_header_blocks);
  static_assert(last > 1, "the sequence below has small requests between oversized ones");
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), small_headers());
  H2Client client(server.port());
  for (int i = 1; i < last; ++i) {
    SCOPED_TRACE(i);
    const auto& oversized = client.wait(client.request("/big", big_headers));
    EXPECT_EQ(oversized.status, "431");
    const auto& small = client.wait(client.request("/small"));
    EXPECT_EQ(small.status, "200");
    EXPECT_EQ(small.body, "alive");
    EXPECT_EQ(seen->handled, i) << "only the small requests reach the handler";
  }
  client.request("/big", big_headers);
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(seen->handled, last - 1);
}

// References to one large table entry cost the client a byte or two each:
// the block ends the connection as soon as it is far over the bound, with
// no 431 for it and nothing of it handled.
TEST(Http2Headers, ReferenceFloodEndsTheConnectionAtOnce) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), small_headers());
  // Under three quarters of the table, so the client's encoder indexes it.
  const std::string entry(3000, 'r');
  for (const bool as_trailer : {false, true}) {
    SCOPED_TRACE(as_trailer ? "trailers" : "request head");
    H2Client client(server.port());
    support::HeaderList flood;
    for (int i = 0; i < 2000; ++i) flood.emplace_back("x-ref", entry);
    std::int32_t id = 0;
    if (as_trailer) {
      id = client.request("/read", {}, "part", /*body_ends=*/false);
      ASSERT_TRUE(client.until([&] { return seen->handled == 1; }));
      client.trailers(id, flood);
    } else {
      id = client.request("/flood", flood);
    }
    EXPECT_TRUE(client.wait_closed());
    EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
    EXPECT_EQ(client.stream(id).status, std::nullopt);
    seen->handled = 0;
  }
}

// Ending the session at once would drop the 431 still queued for the
// stream that the GOAWAY names as the last one.
TEST(Http2Headers, LastOversizedBlockStillGets431) {
  TestServer server([](Request&) -> asio::awaitable<Response> { co_return text_answer(200, "small"); },
                    small_headers());
  H2Client client(server.port());
  std::int32_t last = 0;
  for (unsigned i = 0; i < limits::max_oversized_header_blocks; ++i) last = client.request("/big", big_headers);
  EXPECT_EQ(client.wait(last).status, "431");
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
}

// --- deadlines -------------------------------------------------------------------

TEST(Http2Deadlines, ConnectionWithoutStreamsIsClosedAfterTheIdleTime) {
  struct Case {
    std::string name;
    bool one_request_first;
  };
  const Case cases[] = {{"no stream ever", false}, {"after an answer", true}};
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    if (c.one_request_first) {
      EXPECT_EQ(client.wait(client.request("/alive")).status, "200");
    }
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(client.closed_at());
    EXPECT_GE(*client.closed_at() - client.last_send(), deadline);
  }
}

// The GOAWAY must be written before the connection closes.
TEST(Http2Deadlines, IdleCloseSaysGoawayFirst) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  H2Client client(server.port());
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
}

// Once its one stream has ended the connection is idle, and a slow test
// thread may see it closed for that already: only a GOAWAY or a close while
// the stream was open is a fault.
void expect_open_while_streaming(const H2Client& client, const H2Client::Stream& answer) {
  if (client.goaway_code()) {
    EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
    EXPECT_GE(client.goaway_at(), answer.ended_at) << "a GOAWAY while the stream was open";
  } else {
    EXPECT_FALSE(client.server_closed());
  }
}

TEST(Http2Deadlines, SlowHandlerIsNotIdle) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  H2Client client(server.port());
  const auto& answer = client.wait(client.request("/slow"));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, "slow");
  expect_open_while_streaming(client, answer);
}

TEST(Http2Deadlines, RequestBodyFailsOnlyWhenItStallsForTheGap) {
  // Pieces a tenth of the gap apart: a loaded machine does not stretch them past it.
  constexpr std::chrono::milliseconds gap = 1000ms;
  const std::string trickled = "abcdefghijklmno";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent a tenth of a gap apart
    bool ends;
    std::string status;
  };
  std::vector<std::string> trickle;
  for (char piece : trickled) trickle.emplace_back(1, piece);
  const Case cases[] = {
      {"stalls after a part", {"part"}, false, "400"},
      // Longer than the gap in all, never a gap between pieces.
      {"trickles in", trickle, true, "200"},
  };
  ServerOptions options = short_deadlines();
  options.body_gap_timeout = gap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    TestServer server(scene(seen), options);
    H2Client client(server.port());
    const std::int32_t id = client.request("/read", {}, c.pieces.front(), c.pieces.size() == 1 && c.ends);
    for (std::size_t i = 1; i < c.pieces.size(); ++i) {
      client.keep_up_for(gap / 10);
      client.send_body(id, c.pieces[i], i + 1 == c.pieces.size() && c.ends);
    }
    const auto& answer = client.wait(id);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == "200") {
      EXPECT_EQ(answer.body, trickled);
      EXPECT_FALSE(seen->body_failed.signal.is_set());
    } else {
      ASSERT_TRUE(seen->body_failed.signal.is_set());
      EXPECT_EQ(seen->body_kind, BodyError::Kind::Io);
      EXPECT_GE(seen->body_wait.load(), gap);
    }
    expect_open_while_streaming(client, answer);
  }
}

TEST(Http2Deadlines, ClientTakingNoAnswerBytesIsDroppedAfterTheWriteGap) {
  constexpr std::int32_t widest = 0x7fffffff;
  struct Case {
    std::string name;
    std::vector<nghttp2_settings_entry> settings;
    bool reads;  // the client keeps reading frames, granting no window
  };
  const Case cases[] = {
      {"no window for the stream", {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}, true},
      // Flow control never stops the server: its socket fills up instead.
      {"socket not read", {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(widest)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    TestServer server(scene(seen), short_deadlines());
    H2Client client(server.port(), c.settings);
    if (!c.reads) client.widen_connection_window(widest);
    client.request("/endless");
    const auto asked_at = client.last_send();
    if (c.reads) {
      EXPECT_TRUE(client.wait_closed());
    }
    // The source goes once the connection's tasks have unwound, maybe after the close.
    ASSERT_TRUE(seen->source_gone.signal.wait());
    EXPECT_GE(seen->source_gone.at.load() - asked_at, deadline);
    EXPECT_TRUE(client.wait_closed());
  }
}

TEST(Http2Deadlines, SilentStreamedAnswerIsNotCut) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  H2Client client(server.port());
  const auto& answer = client.wait(client.request("/silent"));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, "firstsecond");
  EXPECT_EQ(answer.reset_code, std::nullopt);
  expect_open_while_streaming(client, answer);
}

// --- request bodies held at once -----------------------------------------------

// One connection holds at most its bound of request bodies: a body that
// would pass it is dropped as it comes and answered 503, the others go on,
// and once a body is handed over its room is free again.
TEST(Http2Bodies, BodiesOfOneConnectionPastItsBoundGet503) {
  constexpr std::size_t bound = 256 * 1024;
  constexpr std::size_t each = 200 * 1024;
  ServerOptions options;
  options.max_connection_body_bytes = bound;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);
  H2Client client(server.port());
  const std::int32_t first = client.request("/read", {}, std::string(each, 'a'), /*body_ends=*/false);
  ASSERT_TRUE(client.until([&] { return client.stream(first).uploaded == each; }));
  const auto& refused = client.wait(client.request("/read", {}, std::string(each, 'b')));
  EXPECT_EQ(refused.status, "503");
  EXPECT_FALSE(client.stream(first).ended);

  client.send_body(first, "a", true);
  const auto& answer = client.wait(first);
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(answer.body, std::string(each + 1, 'a'));
  const auto& next = client.wait(client.request("/read", {}, std::string(each, 'c')));
  EXPECT_EQ(next.status, "200");
  EXPECT_EQ(next.body.size(), each);
  EXPECT_EQ(client.goaway_code(), std::nullopt);
}

// As over HTTP/1.1: past the process's budget a body is dropped as it comes
// and answered 503 on a connection that goes on; held bodies end at the body
// time limit and give their room back.
TEST(Http2Bodies, BodiesPastTheBudgetGet503AndHeldOnesEndAtTheBodyLimit) {
  const test::HeldBodies held_bodies;
  const ServerOptions options = held_bodies.options();
  const auto& budget = held_bodies.budget;
  constexpr std::size_t budget_bytes = test::HeldBodies::budget_bytes;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);

  // As over HTTP/1.1, holders of a quarter of the post go one by one into
  // any room the post would fit in, until it cannot; the rest race for what
  // is left. Two streams to a connection.
  constexpr std::size_t post_bytes = 100 * 1024;
  constexpr std::size_t held_bytes = post_bytes / 4;
  std::vector<std::unique_ptr<H2Client>> holders;
  struct Held {
    H2Client* holder;
    std::int32_t id;
    Clock::time_point sent;  // before the stream's head went
  };
  std::vector<Held> held;
  auto hold = [&] {
    if (held.size() % 2 == 0) holders.push_back(std::make_unique<H2Client>(server.port()));
    const auto sent = Clock::now();
    held.push_back({holders.back().get(), holders.back()->request("/read", {}, std::string(held_bytes, 'h'), false), sent});
  };
  while (budget->held() + post_bytes <= budget_bytes) {
    const std::size_t before = budget->held();
    hold();
    ASSERT_TRUE(holders.back()->until([&] { return budget->held() >= before + held_bytes; })) << budget->held();
  }
  while (held.size() < 8) hold();
  for (auto& holder : holders) holder->keep_up_for(20ms);

  H2Client client(server.port());
  const auto& refused = client.wait(client.request("/read", {}, std::string(post_bytes, 'n')));
  EXPECT_EQ(refused.status, "503");
  EXPECT_EQ(refused.body, "");
  const auto& alive = client.wait(client.request("/alive"));
  EXPECT_EQ(alive.status, "200");
  EXPECT_EQ(client.goaway_code(), std::nullopt);

  // Those that found no room were answered 503 at once; the others held
  // their bodies until the limit.
  int held_to_the_limit = 0;
  for (const Held& h : held) {
    const auto& stream = h.holder->wait(h.id);
    EXPECT_TRUE(stream.ended);
    EXPECT_NE(stream.status, "200");
    if (stream.status == "503") continue;
    ++held_to_the_limit;
    // The limit runs from the stream's head, which came after `sent`.
    EXPECT_GE(stream.ended_at - h.sent, options.body_timeout);
  }
  EXPECT_GT(held_to_the_limit, 0);
  EXPECT_TRUE(client.until([&] { return budget->held() == 0; })) << budget->held();
  const auto& served = client.wait(client.request("/read", {}, std::string(post_bytes, 'n')));
  EXPECT_EQ(served.status, "200");
  EXPECT_EQ(served.body.size(), post_bytes);
}

// A body is charged for the bytes that came, not for the length it declares:
// holders that declare large bodies and send a byte leave the room to every
// other body, on their own connection and on others, HTTP/1.1 too.
TEST(Http2Bodies, DeclaredLengthsTakeNoRoomTheirBytesHaveNot) {
  const test::HeldBodies held_bodies;
  const auto& budget = held_bodies.budget;
  constexpr std::size_t budget_bytes = test::HeldBodies::budget_bytes;
  ServerOptions options = held_bodies.options();
  options.max_connection_body_bytes = budget_bytes;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);

  constexpr std::size_t declared = budget_bytes * 3 / 4;
  const support::HeaderList declaring = {{"content-length", std::to_string(declared)}};
  H2Client holder(server.port());
  std::vector<std::int32_t> held;
  for (int i = 0; i < 2; ++i) held.push_back(holder.request("/read", declaring, "h", /*body_ends=*/false));
  ASSERT_TRUE(holder.until([&] { return budget->held() >= 2; })) << budget->held();

  const std::string other(declared / 2, 'o');
  EXPECT_EQ(holder.wait(holder.request("/read", {}, other)).status, "200");
  H2Client client(server.port());
  EXPECT_EQ(client.wait(client.request("/read", {}, other)).status, "200");
  support::RawSocket h1(server.port());
  h1.send(fmt::format("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", other.size()) + other);
  const std::string served = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", other.size()) + other;
  EXPECT_TRUE(h1.read_until(served, guard) == served) << h1.received().substr(0, 64);

  // One after the other, each holder's whole body fits.
  for (std::int32_t id : held) {
    holder.send_body(id, std::string(declared - 1, 'h'), /*ends=*/true);
    const auto& whole = holder.wait(id);
    EXPECT_EQ(whole.status, "200");
    EXPECT_TRUE(whole.body == std::string(declared, 'h')) << whole.body.size();
  }
  EXPECT_TRUE(client.until([&] { return budget->held() == 0; })) << budget->held();
  EXPECT_EQ(holder.goaway_code(), std::nullopt);
}

// A field of /proc/self/status, in KiB.
std::size_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Streams that declare 2 MiB bodies and send a byte take no memory for what
// they declared: neither the process's address space nor its resident size
// grows by their declared lengths (here 512 MiB of them).
TEST(Http2Bodies, DeclaredLengthsTakeNoMemoryAheadOfTheirBytes) {
  constexpr int connections = 2;
  constexpr int per_connection = static_cast<int>(limits::max_concurrent_streams);
  constexpr std::size_t declared = 2 * 1024 * 1024;
  // Far below the declared lengths, far above what the streams themselves take.
  constexpr std::size_t allowed_kib = 64 * 1024;
  auto budget = std::make_shared<BodyBudget>(limits::max_body_bytes_held);
  ServerOptions options;
  options.body_budget = budget;
  TestServer server(
      [](Request& request) -> asio::awaitable<Response> {
        auto body = co_await request.read_body(2 * declared);
        co_return body ? text_answer(200, *body) : text_answer(400, body.error().message);
      },
      options);
  // Threads, pools and the first connection's buffers come before the measure.
  {
    H2Client warm(server.port());
    EXPECT_EQ(warm.wait(warm.request("/read", {}, "w")).status, "200");
  }
  const std::size_t size_before = status_kib("VmSize"), resident_before = status_kib("VmRSS");

  const support::HeaderList declaring = {{"content-length", std::to_string(declared)}};
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int c = 0; c < connections; ++c) {
    clients.push_back(std::make_unique<H2Client>(server.port()));
    for (int i = 0; i < per_connection; ++i) clients.back()->request("/read", declaring, "h", /*body_ends=*/false);
  }
  constexpr std::size_t all = connections * per_connection;
  for (auto& client : clients) {
    for (std::int32_t id = 1; id < 2 * per_connection; id += 2) {
      ASSERT_TRUE(client->until([&] { return client->stream(id).uploaded == 1; }));
    }
  }
  // The server takes the bytes the clients sent.
  ASSERT_TRUE(clients.front()->until([&] { return budget->held() >= all; })) << budget->held();
  for (auto& client : clients) client->keep_up_for(200ms);
  const std::size_t size_after = status_kib("VmSize"), resident_after = status_kib("VmRSS");
  EXPECT_LT(size_after, size_before + allowed_kib) << "address space grew from " << size_before << " KiB";
  EXPECT_LT(resident_after, resident_before + allowed_kib) << "resident size grew from " << resident_before << " KiB";
  EXPECT_LT(budget->held(), all * 64) << "the bodies are charged for more than their bytes";
}

// A body stays counted while its handler holds it, over both protocols:
// while whole bodies wait on their handlers, the next one gets the 503 of a
// body that finds no room, and once they are answered it gets through.
TEST(Http2Bodies, WholeBodiesWaitingOnTheirHandlersStayCounted) {
  const test::HeldBodies held_bodies;
  const auto& budget = held_bodies.budget;
  constexpr std::size_t budget_bytes = test::HeldBodies::budget_bytes;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), held_bodies.options());

  // A buffer grows to less than twice its bytes: a waiting body goes into any
  // room the next body would fit in, until the next cannot fit.
  constexpr std::size_t each = 32 * 1024;
  constexpr std::size_t next = 2 * each;
  auto h1_post = [](std::string_view path, std::size_t size) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, size) +
           std::string(size, 'b');
  };
  H2Client h2(server.port());
  std::vector<std::int32_t> h2_waiters;
  std::vector<std::unique_ptr<support::RawSocket>> h1_waiters;
  for (int k = 0; budget->has_room(next); ++k) {
    ASSERT_LT(k, static_cast<int>(budget_bytes / each)) << "bodies held by their handlers are not counted";
    if (k % 2 == 0) {
      h2_waiters.push_back(h2.request("/wait", {}, std::string(each, 'w')));
    } else {
      h1_waiters.push_back(std::make_unique<support::RawSocket>(server.port()));
      h1_waiters.back()->send(h1_post("/wait", each));
    }
    ASSERT_TRUE(h2.until([&] { return seen->waiting == k + 1; })) << seen->waiting;
  }

  const auto& refused = h2.wait(h2.request("/read", {}, std::string(next, 'n')));
  EXPECT_EQ(refused.status, "503");
  EXPECT_EQ(refused.body, "");
  const std::string refused_h1 = "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\n\r\n";
  support::RawSocket client(server.port());
  client.send(h1_post("/read", next));
  EXPECT_EQ(client.read_until(refused_h1, guard), refused_h1);
  EXPECT_FALSE(client.peer_closed());

  seen->release = true;
  const std::string waited = fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", std::to_string(each).size(), each);
  for (auto& waiter : h1_waiters) EXPECT_EQ(waiter->read_until(waited, guard), waited);
  for (std::int32_t id : h2_waiters) EXPECT_EQ(h2.wait(id).status, "200");
  EXPECT_TRUE(h2.until([&] { return budget->held() == 0; })) << budget->held();

  EXPECT_EQ(h2.wait(h2.request("/read", {}, std::string(next, 'n'))).status, "200");
  client.send(h1_post("/read", next));
  const std::string served =
      refused_h1 + fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", next) + std::string(next, 'b');
  EXPECT_TRUE(client.read_until(served, guard) == served) << client.received().substr(0, 128);
}

// --- header blocks left open, answered bodies, frames that carry nothing ---------

// GET / over http, from the static table alone.
constexpr std::string_view get_fields = "\x82\x86\x84";
// "\x41" is :authority with a literal value: the block is well formed however it is split.
const std::string authority_field = std::string("\x41\x09") + "127.0.0.1";

TEST(Http2Deadlines, UnfinishedHeaderBlockIsClosedAtTheHeadDeadline) {
  struct Case {
    std::string name;
    std::string frames;
  };
  const Case cases[] = {
      {"HEADERS without END_HEADERS", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, get_fields)},
      {"a CONTINUATION without END_HEADERS",
       frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, get_fields) +
           frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_NONE, 1, authority_field)},
      {"a frame cut short", frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, 1,
                                  get_fields).substr(0, 10)},
  };
  ServerOptions options;
  options.head_timeout = 300ms;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    ASSERT_TRUE(client.settled());
    client.raw(c.frames);
    const auto sent_at = client.last_send();
    EXPECT_TRUE(client.wait_closed());
    ASSERT_TRUE(client.closed_at());
    EXPECT_GE(*client.closed_at() - sent_at, options.head_timeout);
    EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
    EXPECT_EQ(seen->handled, 0);
  }
}

// A finished head is not held to that deadline, however long its answer takes.
TEST(Http2Deadlines, FinishedHeaderBlockIsNotHeldToTheHeadDeadline) {
  ServerOptions options;
  options.head_timeout = deadline;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);
  H2Client client(server.port());
  const auto& answer = client.wait(client.request("/slow"));
  EXPECT_EQ(answer.status, "200");
  EXPECT_EQ(client.goaway_code(), std::nullopt);
  EXPECT_FALSE(client.server_closed());
}

// The handler answered (here: the body stalled) while the body is still
// open: the stream is reset once the answer is out, and the connection,
// without streams, becomes idle.
TEST(Http2Deadlines, StreamAnsweredWhileItsBodyIsOpenIsReset) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  H2Client client(server.port());
  const std::int32_t id = client.request("/read", {}, "part", /*body_ends=*/false);
  const auto& answer = client.wait(id);
  EXPECT_EQ(answer.status, "400");
  EXPECT_TRUE(client.until([&] { return answer.reset_code.has_value(); }));
  EXPECT_EQ(answer.reset_code, NGHTTP2_NO_ERROR);
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
}

// What the client keeps sending while it takes no answer bytes.
struct Chatter {
  std::string name;
  std::function<void(H2Client&)> send_one;
};
const Chatter chatters[] = {
    {"PING", [](H2Client& c) { ASSERT_EQ(c.ping(), 0); }},
    {"SETTINGS", [](H2Client& c) { ASSERT_EQ(c.settings(), 0); }},
};

TEST(Http2Deadlines, FramesThatCarryNothingDoNotKeepAStreamThatTakesNoAnswer) {
  for (const auto& c : chatters) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    TestServer server(scene(seen), short_deadlines());
    H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    const std::int32_t id = client.request("/endless");
    const auto asked_at = client.last_send();
    const auto& stream = client.stream(id);
    for (int i = 0; i < 40 && !stream.ended; ++i) {
      c.send_one(client);
      client.keep_up_for(deadline / 4);
    }
    EXPECT_TRUE(stream.ended) << "the stream was kept";
    EXPECT_EQ(stream.reset_code, NGHTTP2_CANCEL);
    ASSERT_TRUE(seen->source_gone.signal.wait());
    EXPECT_GE(seen->source_gone.at.load() - asked_at, deadline);
  }
}

// Pieces `apart` from each other, never an end.
class TrickleSource final : public BodySource {
 public:
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await sleep_for(deadline / 4);
    co_return std::string("t");
  }
};

TEST(Http2Deadlines, AnotherStreamsAnswerDoesNotKeepAStreamThatTakesNoAnswer) {
  auto seen = std::make_shared<Seen>();
  TestServer server(
      [seen](Request& request) -> asio::awaitable<Response> {
        Response response;
        if (request.path() == "/trickle") {
          response.body = std::make_unique<TrickleSource>();
        } else {
          response.body = std::make_unique<EndlessSource>(seen);
        }
        co_return response;
      },
      short_deadlines());
  H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  const std::int32_t blocked = client.request("/endless");
  const std::int32_t flowing = client.request("/trickle");
  client.grant(flowing, 1 << 20);
  const auto& stream = client.stream(blocked);
  EXPECT_TRUE(client.until([&] { return stream.ended; }));
  EXPECT_EQ(stream.reset_code, NGHTTP2_CANCEL);
  ASSERT_TRUE(seen->source_gone.signal.wait());
  client.keep_up_for(deadline);
  EXPECT_FALSE(client.stream(flowing).ended) << "the stream that takes its answer was dropped too";
  EXPECT_FALSE(client.stream(flowing).body.empty());
}

TEST(Http2Deadlines, FramesThatCarryNothingDoNotKeepAConnectionFromIdling) {
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), short_deadlines());
  for (const auto& c : chatters) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    const auto start = Clock::now();
    for (int i = 0; i < 40 && !client.server_closed(); ++i) {
      c.send_one(client);
      client.keep_up_for(deadline / 2);
    }
    EXPECT_TRUE(client.server_closed()) << "the connection was kept";
    EXPECT_EQ(client.goaway_code(), NGHTTP2_NO_ERROR);
    ASSERT_TRUE(client.closed_at());
    EXPECT_GE(*client.closed_at() - start, deadline);
  }
}

// --- answers the client takes none of --------------------------------------------

// Pieces of 16 KiB as fast as they are pulled, counting each.
class CountedSource final : public BodySource {
 public:
  static constexpr std::size_t piece = 16 * 1024;
  explicit CountedSource(std::shared_ptr<std::atomic<std::size_t>> pulled) : pulled_(std::move(pulled)) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    *pulled_ += piece;
    co_return std::string(piece, 'c');
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> pulled_;
};

// A stream whose window is closed has its source pulled for one piece at
// most, so its upstream transfer pauses; once the client opens the window
// the answer flows again.
TEST(Http2Answers, AnswersNoWindowLetsOutAreNotPulled) {
  constexpr int streams = 32;
  auto pulled = std::make_shared<std::atomic<std::size_t>>(0);
  TestServer server([pulled](Request&) -> asio::awaitable<Response> {
    Response response;
    response.body = std::make_unique<CountedSource>(pulled);
    co_return response;
  });
  H2Client client(server.port(), {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < streams; ++i) ids.push_back(client.request("/counted"));
  ASSERT_TRUE(client.until([&] { return pulled->load() >= streams * CountedSource::piece; }));
  client.keep_up_for(slow);
  EXPECT_EQ(pulled->load(), streams * CountedSource::piece) << "sources were pulled for answers that cannot go out";

  constexpr std::int32_t opened = 256 * 1024;
  client.grant(ids.front(), opened);
  EXPECT_TRUE(client.until([&] { return client.stream(ids.front()).body.size() >= opened; }));
  EXPECT_GT(pulled->load(), streams * CountedSource::piece);
}

// When each answer source was let go, by its request's path.
struct SourcesGone {
  std::mutex mutex;
  std::map<std::string, Clock::time_point> at;
  void mark(std::string path) {
    std::lock_guard lock(mutex);
    at.emplace(std::move(path), Clock::now());
  }
  std::optional<Clock::time_point> of(const std::string& path) {
    std::lock_guard lock(mutex);
    auto it = at.find(path);
    if (it == at.end()) return std::nullopt;
    return it->second;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

// One piece, then more as fast as they are pulled (endless), or none until
// the stream ends (silent: an upstream that has nothing more for a while).
class HeldSource final : public BodySource {
 public:
  HeldSource(std::shared_ptr<SourcesGone> gone, std::string path, bool endless, std::size_t piece = 16 * 1024)
      : gone_(std::move(gone)), path_(std::move(path)), endless_(endless), piece_(piece) {}
  ~HeldSource() override { gone_->mark(std::move(path_)); }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (pulls_++ > 0 && !endless_) {
      co_await sleep_for(guard);
      co_return std::nullopt;
    }
    co_return std::string(piece_, 'h');
  }

 private:
  std::shared_ptr<SourcesGone> gone_;
  std::string path_;
  bool endless_;
  std::size_t piece_;
  int pulls_ = 0;
};

// Keeps every client served until `done` holds or the guard passed, a PING
// going out every `ping_every` on each client `pings(k)` picks.
template <class Pings, class Done>
void serve_all(const std::vector<std::unique_ptr<H2Client>>& clients, std::chrono::milliseconds ping_every, Pings pings,
               Done done) {
  auto last_ping = Clock::now();
  for (const auto end = Clock::now() + guard; !done() && Clock::now() < end;) {
    const bool ping = Clock::now() - last_ping > ping_every;
    if (ping) last_ping = Clock::now();
    for (std::size_t k = 0; k < clients.size(); ++k) {
      if (ping && pings(k)) {
        ASSERT_EQ(clients[k]->ping(), 0);
      }
      clients[k]->keep_up_for(5ms);
    }
  }
}

// Connections full of streams whose client takes none of their answers:
// every stream is reset, and its source let go, within the write gap of its
// own stall, whatever holds it (bytes its
// window or the connection's does not let out, the connection's bound on
// unsent bytes, a window closed with nothing more to send) and whether
// PINGs come.
TEST(Http2Deadlines, EveryStreamTakingNoAnswerIsResetAtItsOwnTime) {
  constexpr std::chrono::milliseconds write_gap = 3000ms;
  // PINGs come this often where they come.
  constexpr std::chrono::milliseconds ping_every = write_gap / 8;
  // For a loaded machine; a stream held for a second write gap passes it.
  constexpr std::chrono::milliseconds margin = 2000ms;
  constexpr std::chrono::milliseconds bound = write_gap + margin;
  // Small pieces where they go out: the client reads them, with the resets
  // behind them, without a backlog of its own on a loaded machine.
  constexpr std::uint32_t first_piece = 1024;
  constexpr int per_connection = static_cast<int>(limits::max_concurrent_streams);
  struct Case {
    std::string name;
    std::uint32_t stream_window;
    std::int32_t connection_window;  // 0: as the connection starts
    bool endless;
    bool pings;
  };
  const Case cases[] = {
      {"windows closed from the start, PINGs", 0, 0, true, true},
      {"windows closed from the start, no PINGs", 0, 0, true, false},
      {"the connection's window closes", 1 << 20, 0, true, true},
      {"each window closed by its first piece, nothing more to send", first_piece, 1 << 20, false, true},
      {"each window closed by its first piece, nothing more to send, no PINGs", first_piece, 1 << 20, false, false},
  };
  ServerOptions options;
  options.write_gap_timeout = write_gap;
  auto gone = std::make_shared<SourcesGone>();
  TestServer server(
      [gone](Request& request) -> asio::awaitable<Response> {
        Response response;
        const std::string path(request.path());
        if (path.starts_with("/endless/")) {
          response.body = std::make_unique<HeldSource>(gone, path, /*endless=*/true);
        } else {
          response.body = std::make_unique<HeldSource>(gone, path, /*endless=*/false, std::size_t{first_piece});
        }
        co_return response;
      },
      options);

  struct Asked {
    std::size_t case_index;
    H2Client* client;
    std::int32_t id;
    std::string path;
    Clock::time_point at;  // before the request went
  };
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<Asked> asked;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    clients.push_back(std::make_unique<H2Client>(
        server.port(), std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, c.stream_window}},
        /*grants_window=*/false));
    H2Client& client = *clients.back();
    if (c.connection_window > 0) client.widen_connection_window(c.connection_window);
    for (int i = 0; i < per_connection; ++i) {
      std::string path = std::string(c.endless ? "/endless/" : "/silent/") + std::to_string(k) + "/" + std::to_string(i);
      const auto at = Clock::now();
      const std::int32_t id = client.request(path);
      asked.push_back({k, &client, id, std::move(path), at});
    }
  }

  auto settled = [&] {
    return gone->count() == asked.size() &&
           std::all_of(asked.begin(), asked.end(), [](const Asked& a) { return a.client->stream(a.id).ended; });
  };
  serve_all(clients, ping_every, [&](std::size_t k) { return cases[k].pings; }, settled);

  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    int not_cancelled = 0, kept = 0;
    auto earliest = Clock::duration::max();
    Clock::duration latest{}, latest_gone{};
    for (const Asked& a : asked) {
      if (a.case_index != k) continue;
      const auto& stream = a.client->stream(a.id);
      if (!stream.ended || stream.reset_code != NGHTTP2_CANCEL) {
        ++not_cancelled;
        continue;
      }
      // The stall comes after the request, and before the client has the
      // last bytes it was let have.
      const auto stalled_by = std::max(a.at, stream.body_at);
      earliest = std::min(earliest, stream.ended_at - a.at);
      latest = std::max(latest, stream.ended_at - stalled_by);
      if (const auto at = gone->of(a.path)) {
        latest_gone = std::max(latest_gone, *at - stalled_by);
      } else {
        ++kept;
      }
    }
    EXPECT_EQ(not_cancelled, 0) << "streams not reset with CANCEL";
    EXPECT_EQ(kept, 0) << "sources of reset streams not let go";
    EXPECT_GE(earliest, write_gap);
    EXPECT_LE(latest, bound) << "the latest reset came "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(latest).count() << " ms after its stall";
    EXPECT_LE(latest_gone, bound) << "the latest source went "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(latest_gone).count()
                                  << " ms after its stall";
  }
}

// A stream whose window the client keeps closed is reset when the write gap
// has passed since its stall, and no more than a thirtieth of it later (30 s
// and one at the defaults), whether PINGs come or not.
TEST(Http2Deadlines, StreamAtWindowZeroIsResetOnTimeAfterItsStall) {
  constexpr std::chrono::milliseconds write_gap = 15000ms;
  constexpr std::chrono::milliseconds late_by = write_gap / 30;
  struct Case {
    std::string name;
    bool pings;
  };
  const Case cases[] = {{"PINGs", true}, {"no PINGs", false}};
  ServerOptions options;
  options.write_gap_timeout = write_gap;
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen), options);
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::int32_t> ids;
  std::vector<Clock::time_point> asked;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    clients.push_back(std::make_unique<H2Client>(server.port(),
                                                 std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    asked.push_back(Clock::now());
    ids.push_back(clients.back()->request("/endless"));
  }
  auto ended = [&] {
    for (std::size_t k = 0; k < clients.size(); ++k)
      if (!clients[k]->stream(ids[k]).ended) return false;
    return true;
  };
  serve_all(clients, 1s, [&](std::size_t k) { return cases[k].pings; }, ended);
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    const auto& stream = clients[k]->stream(ids[k]);
    ASSERT_TRUE(stream.ended);
    EXPECT_EQ(stream.status, "200");
    EXPECT_EQ(stream.body, "") << "the window let bytes out";
    EXPECT_EQ(stream.reset_code, NGHTTP2_CANCEL);
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(stream.ended_at - asked[k]);
    EXPECT_GE(after, write_gap);
    EXPECT_LE(after, write_gap + late_by) << "reset " << after.count() << " ms after the request";
  }
}

// --- trailers ----------------------------------------------------------------------

// Trailers are held to the bound on one header block as request heads are:
// 431 while the answer has not started, a reset once it has, and each such
// block counts toward the end of the connection.
TEST(Http2Headers, TrailersOverTheBoundGet431OrAResetAndCountAsOversizedBlocks) {
  struct Step {
    std::string path;
    support::HeaderList head;   // beside the request's own fields
    std::size_t trailer_bytes;  // of the one trailer field; 0: a GET without trailers
    std::optional<std::string> status;
    std::optional<std::uint32_t> reset_code;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::optional<std::uint32_t> goaway_code;  // none: the connection goes on
  };
  constexpr std::size_t under = 500, over = 2000;
  const Case cases[] = {
      {"under the bound", {{"/read", {}, under, "200", std::nullopt}}, std::nullopt},
      {"over the bound before the answer", {{"/read", {}, over, "431", std::nullopt}}, std::nullopt},
      {"over the bound once the answer started", {{"/open", {}, over, "200", NGHTTP2_ENHANCE_YOUR_CALM}}, std::nullopt},
      {"two over the bound",
       {{"/read", {}, over, "431", std::nullopt}, {"/read", {}, over, "431", std::nullopt}},
       NGHTTP2_ENHANCE_YOUR_CALM},
      {"a head over the bound, then trailers",
       {{"/alive", big_headers, 0, "431", std::nullopt}, {"/read", {}, over, "431", std::nullopt}},
       NGHTTP2_ENHANCE_YOUR_CALM},
  };
  auto gone = std::make_shared<SourcesGone>();
  // /read answers with the body it read; /open answers at once and holds its answer open.
  TestServer server(
      [gone](Request& request) -> asio::awaitable<Response> {
        if (request.path() == "/read") {
          auto body = co_await request.read_body(1024 * 1024);
          co_return body ? text_answer(200, *body) : text_answer(400, body.error().message);
        }
        if (request.path() == "/open") {
          Response response;
          response.body = std::make_unique<HeldSource>(gone, "/open", /*endless=*/false);
          co_return response;
        }
        co_return text_answer(200, "alive");
      },
      small_headers());
  constexpr std::string_view upload = "part";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.path);
      if (step.trailer_bytes == 0) {
        const auto& answer = client.wait(client.request(step.path, step.head));
        EXPECT_EQ(answer.status, step.status);
        continue;
      }
      const std::int32_t id = client.request(step.path, step.head, std::string(upload), /*body_ends=*/false);
      const auto& stream = client.stream(id);
      ASSERT_TRUE(client.until([&] { return stream.uploaded == upload.size(); }));
      if (step.reset_code) {
        ASSERT_TRUE(client.until([&] { return !stream.body.empty(); }));
      }
      client.trailers(id, {{"x-trailer", std::string(step.trailer_bytes, 't')}});
      client.wait(id);
      EXPECT_TRUE(stream.ended);
      EXPECT_EQ(stream.status, step.status);
      EXPECT_EQ(stream.reset_code, step.reset_code);
      if (step.status == "200" && !step.reset_code) {
        EXPECT_EQ(stream.body, upload);
      }
      if (step.status == "431") {
        EXPECT_EQ(stream.body, "");
      }
    }
    if (c.goaway_code) {
      EXPECT_TRUE(client.wait_closed());
      EXPECT_EQ(client.goaway_code(), c.goaway_code);
    } else {
      const auto& alive = client.wait(client.request("/alive"));
      EXPECT_EQ(alive.status, "200");
      EXPECT_EQ(client.goaway_code(), std::nullopt);
    }
  }
}

// --- what nghttp2 itself decides ----------------------------------------------------

// The frames of the server's answer bytes, for checks of raw exchanges.
struct ServerFrames {
  std::optional<std::uint32_t> goaway_code;
  std::map<std::int32_t, std::uint32_t> resets;
};
ServerFrames server_frames(std::string_view bytes) {
  ServerFrames frames;
  while (bytes.size() >= 9) {
    const std::size_t length = (std::size_t{static_cast<std::uint8_t>(bytes[0])} << 16) |
                               (std::size_t{static_cast<std::uint8_t>(bytes[1])} << 8) | static_cast<std::uint8_t>(bytes[2]);
    if (bytes.size() < 9 + length) break;
    auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + i]);
      return v;
    };
    const auto type = static_cast<std::uint8_t>(bytes[3]);
    const auto stream = static_cast<std::int32_t>(u32(5) & 0x7fffffff);
    if (type == NGHTTP2_GOAWAY && length >= 8) frames.goaway_code = u32(9 + 4);
    if (type == NGHTTP2_RST_STREAM && length == 4) frames.resets[stream] = u32(9);
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// One stream past the bound: before the client has acknowledged the SETTINGS
// that announce it, the server refuses the stream; after, nghttp2 takes it
// as a protocol error of the connection.
TEST(Http2Streams, StreamPastTheBoundIsRefusedOrEndsTheConnection) {
  struct Case {
    std::string name;
    bool acknowledged;
  };
  const Case cases[] = {{"SETTINGS not yet acknowledged", false}, {"SETTINGS acknowledged", true}};
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen));
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // GET /slow: static :method, :scheme and :authority-less fields, a literal path.
  const std::string slow_get = std::string(get_fields.substr(0, 2)) + "\x04\x05/slow";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::RawSocket socket(server.port());
    const std::string opening = std::string(preface) + frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_NONE, 0, "");
    std::string bytes;
    if (c.acknowledged) bytes += frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
    const std::int32_t past = 2 * static_cast<std::int32_t>(limits::max_concurrent_streams) + 1;
    for (std::int32_t id = 1; id <= past; id += 2)
      bytes += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, id, slow_get);
    if (c.acknowledged) {
      // The server's SETTINGS come first, once it has the preface.
      socket.send(opening);
      ASSERT_TRUE(socket.read_some(guard));
      socket.send(bytes);
    } else {
      socket.send(opening + bytes);
    }
    if (c.acknowledged) {
      socket.read_until_close(guard);
    } else {
      // Until the refusal came, however long the server took to send it.
      while (!server_frames(socket.received()).resets.contains(past) && socket.read_some(guard)) {
      }
    }
    const ServerFrames frames = server_frames(socket.received());
    if (c.acknowledged) {
      EXPECT_TRUE(socket.peer_closed());
      EXPECT_EQ(frames.goaway_code, NGHTTP2_PROTOCOL_ERROR);
    } else {
      EXPECT_EQ(frames.goaway_code, std::nullopt);
      ASSERT_TRUE(frames.resets.contains(past));
      EXPECT_EQ(frames.resets.at(past), NGHTTP2_REFUSED_STREAM);
    }
  }
}

// One field is never handed over past nghttp2's own bound on one string of
// the block as sent (64 KiB, Huffman-coded here: 'v' takes 7 bits): one
// literal that long ends the connection as a compression error.
TEST(Http2Headers, OneHugeLiteralFieldIsACompressionError) {
  struct Case {
    std::string name;
    std::size_t value_bytes;
    std::optional<std::string> status;  // none: the connection ends
  };
  const Case cases[] = {
      {"under the block bound", 60000, "200"},
      {"over the block bound", 65500, "431"},
      {"Huffman-coded past one string's bound", 100000, std::nullopt},
  };
  auto seen = std::make_shared<Seen>();
  TestServer server(scene(seen));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client client(server.port());
    const auto& answer = client.wait(client.request("/alive", {{"x-huge", std::string(c.value_bytes, 'v')}}));
    EXPECT_EQ(answer.status, c.status);
    if (!c.status) {
      EXPECT_TRUE(client.wait_closed());
      EXPECT_EQ(client.goaway_code(), NGHTTP2_COMPRESSION_ERROR);
    }
  }
}

}  // namespace
}  // namespace tarnwick::http
