#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "fuzz/peer.hpp"
#include "fuzz/targets.hpp"
#include "http/server.hpp"
#include "log/log.hpp"

namespace tarnwick::fuzz {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every record formatted and dropped: the server's records take client
// bytes, so their formatting is under test too.
class DropSink final : public log::Sink {
 public:
  void write(std::string, log::TimePoint) override {}
};

void log_everything_nowhere() {
  static const bool installed = [] {
    std::vector<log::Output> outputs;
    outputs.push_back({log::Layout{}, std::make_unique<DropSink>()});
    log::install(std::make_unique<log::Logger>(log::Filter::from_directive("trace"), std::move(outputs)));
    return true;
  }();
  (void)installed;
}

// ---- the handler -------------------------------------------------------------

http::Response text(std::uint16_t status, std::string body) {
  return http::Response{status, http::Headers{{"content-type", "text/plain"}}, std::move(body)};
}

// A few pieces (an empty one among them), each after a turn of the loop, so
// the connection reads and writes in between; optionally a failure at the end.
class Pieces final : public http::BodySource {
 public:
  explicit Pieces(bool fail) : fail_(fail) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    static constexpr std::string_view pieces[] = {"data: one\n\n", "", "data: two\n\n"};
    if (at_ < std::size(pieces)) co_return std::string(pieces[at_++]);
    if (fail_) co_return std::unexpected(std::string("source failed"));
    co_return std::nullopt;
  }

 private:
  bool fail_;
  std::size_t at_ = 0;
};

// The path picks the answer, so the fuzzer reaches each kind of answer by
// the request it writes.
asio::awaitable<http::Response> handle(http::Request& request) {
  const std::string_view path = request.path();
  if (path == "/health") co_return text(200, "healthy");
  if (path == "/ignore") co_return text(200, "body not read");
  if (path == "/big") co_return text(200, std::string(100'000, 'b'));
  if (path.starts_with("/status/")) {
    unsigned status = 0;
    const std::string_view digits = path.substr(8);
    std::from_chars(digits.data(), digits.data() + digits.size(), status);
    co_return text(static_cast<std::uint16_t>(status), "status");
  }
  auto body = co_await request.read_body(64);
  if (path == "/stream" || path == "/stream-fail") {
    http::Response response;
    response.headers.append("content-type", "text/event-stream");
    response.body = std::make_unique<Pieces>(path == "/stream-fail");
    co_return response;
  }
  if (!body) co_return text(body.error().kind == http::BodyError::Kind::TooLarge ? 413 : 400, body.error().message);
  http::Response response = text(200, "read " + std::to_string(body->size()));
  // Client bytes into an answer header: the writers must keep the framing.
  if (auto echo = request.headers().get("x-echo")) response.headers.append("x-echo", std::string(*echo));
  co_return response;
}

http::ServerOptions short_limits() {
  http::ServerOptions options;
  options.head_timeout = 250ms;
  options.idle_timeout = 250ms;
  options.body_gap_timeout = 250ms;
  options.write_gap_timeout = 250ms;
  return options;
}

// ---- the client ----------------------------------------------------------------

// ---- one input -----------------------------------------------------------------

struct Protocol {
  std::string_view name;
  std::string preamble;      // sent before the fuzz bytes
  std::string health;        // a fresh connection's request for /health
  std::function<bool(std::string_view)> answered;  // the whole answer to it is in
  std::function<bool(std::string_view)> healthy;   // and it says 200 "healthy"
};

// Well past every server deadline (250 ms here, 2 s of lingering after an
// answer that closes), so only a wait that never ends trips it, even on a
// busy machine.
constexpr auto kStepLimit = 5s;

// A server of its own per input: one loopback listener, one io_context, run
// here between the client's steps.
class Rig {
 public:
  Rig() : acceptor_(context_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(context_, http::serve(acceptor_, handle, short_limits()), asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Runs both ends until neither has anything left to do without waiting.
  void settle(Peer& peer) {
    for (int round = 0; round < 100'000; ++round) {
      const std::size_t ran = context_.poll();
      if (!peer.pump() && ran == 0) return;
    }
  }

  // Runs both ends, waiting on the server's timers too, until `done`; false
  // when the limit passed first.
  bool run_until(Peer& peer, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kStepLimit;
    for (;;) {
      peer.pump();
      if (done()) return true;
      if (Clock::now() > deadline) return false;
      context_.run_one_for(2ms);
    }
  }

  // Closes the listener; every task of the server must end soon after.
  bool shut_down() {
    acceptor_.close();
    context_.run_for(kStepLimit);
    return context_.stopped();
  }

 private:
  asio::io_context context_{1};
  tcp::acceptor acceptor_;
};

std::string printable_head(std::string_view bytes) {
  std::string out;
  for (char c : bytes.substr(0, 200)) out += (c >= ' ' && c <= '~') ? c : '.';
  return out;
}

// Input layout: byte 0 picks how the client ends (bit 0: a reset instead
// of closing its sending side and waiting for the server's close) and where
// the bytes are cut into two writes (high four bits, in sixteenths); the
// rest goes on the wire after the protocol's preamble.
Fault exchange_fault(const Protocol& protocol, std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  log_everything_nowhere();
  const auto control = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  const std::size_t cut = bytes.size() * (control >> 4) / 16;

  Rig rig;
  {
    Peer peer(rig.port(), true);
    peer.send(protocol.preamble);
    peer.send(bytes.substr(0, cut));
    rig.settle(peer);
    peer.send(bytes.substr(cut));
    rig.settle(peer);
    // A server that has closed already gets a reset as well: a FIN now
    // would leave its side in TIME_WAIT, on a port of its own.
    if ((control & 1) != 0 || peer.ended()) {
      peer.reset();
      rig.settle(peer);
    } else {
      peer.half_close();
      if (!rig.run_until(peer, [&] { return peer.ended(); }))
        return std::string(protocol.name) + ": the server kept the connection open after the client's end";
    }
  }
  {
    Peer peer(rig.port(), false);
    if (!peer.connected())
      return std::string(protocol.name) + ": a fresh connection could not be made: " +
             std::strerror(peer.connect_error());
    peer.send(protocol.health);
    if (!rig.run_until(peer, [&] { return peer.ended() || protocol.answered(peer.received()); }))
      return std::string(protocol.name) + ": no answer to a fresh request";
    if (!protocol.healthy(peer.received()))
      return std::string(protocol.name) + ": a fresh request got: " + printable_head(peer.received());
  }
  if (!rig.shut_down()) return std::string(protocol.name) + ": server tasks still running after the listener closed";
  return std::nullopt;
}

// ---- HTTP/2 frames ---------------------------------------------------------------

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int shift : {16, 8, 0}) out += static_cast<char>((n >> shift) & 0xFF);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xFF);
  out.append(payload);
  return out;
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string_view payload;
};

std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> frames;
  while (bytes.size() >= 9) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = std::size_t{byte(0)} << 16 | std::size_t{byte(1)} << 8 | byte(2);
    if (bytes.size() < 9 + length) break;
    const std::uint32_t stream =
        (std::uint32_t{byte(5)} & 0x7F) << 24 | std::uint32_t{byte(6)} << 16 | std::uint32_t{byte(7)} << 8 | byte(8);
    frames.push_back({byte(3), byte(4), stream, bytes.substr(9, length)});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

constexpr std::uint8_t kData = 0, kHeaders = 1, kEndStream = 0x1, kEndHeaders = 0x4;

// :method GET, :scheme http, :path /health (name from the static table),
// :authority fuzz; nothing Huffman-coded.
constexpr std::string_view kHealthBlock = "\x82\x86\x04\x07/health\x01\x04" "fuzz";

bool h2_answered(std::string_view bytes) {
  for (const Frame& f : frames_of(bytes))
    if (f.stream == 1 && (f.flags & kEndStream) != 0 && (f.type == kData || f.type == kHeaders)) return true;
  return false;
}

// The status comes first in the block; 200 is index 8 of the static table.
bool h2_healthy(std::string_view bytes) {
  bool ok = false;
  std::string body;
  for (const Frame& f : frames_of(bytes)) {
    if (f.stream != 1) continue;
    if (f.type == kHeaders && !ok) ok = f.payload.starts_with('\x88');
    if (f.type == kData) body.append(f.payload);
  }
  return ok && body == "healthy";
}

const Protocol& h1() {
  static const Protocol p{
      "HTTP/1.1",
      "",
      "GET /health HTTP/1.1\r\nHost: fuzz\r\nConnection: close\r\n\r\n",
      [](std::string_view) { return false; },  // the server closes after it
      [](std::string_view in) { return in.starts_with("HTTP/1.1 200 ") && in.ends_with("\r\n\r\nhealthy"); }};
  return p;
}

const Protocol& h2() {
  static const Protocol p{"HTTP/2",
                          std::string(kPreface) + frame(4, 0, 0, ""),
                          std::string(kPreface) + frame(4, 0, 0, "") +
                              frame(kHeaders, kEndStream | kEndHeaders, 1, kHealthBlock),
                          h2_answered, h2_healthy};
  return p;
}

}  // namespace

Fault h1_fault(std::string_view bytes) { return exchange_fault(h1(), bytes); }
Fault h2_fault(std::string_view bytes) { return exchange_fault(h2(), bytes); }

}  // namespace tarnwick::fuzz
