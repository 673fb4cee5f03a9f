// A load client for streamed chat answers: C concurrent streams, each a
// fresh HTTP/1.1 connection to 127.0.0.1 with one streaming
// POST /v1/chat/completions, for a duration or a total count. Per stream it
// takes the time to the first body byte and to the end of the chunked body,
// both from the start of the connect; a stream counts as failed unless its
// status is 200, its framing is sound and its body ends with
// "data: [DONE]\n\n" (and, with -e, carries EVENTS + 2 "data: " lines).
//
//   sse_load [-c CONNECTIONS=1] [-d SECONDS=10 | -n STREAMS] [-w WARMUP_SECONDS=0]
//            [-t THREADS=2] [-e EVENTS] [-T TIMEOUT_SECONDS=60] [-p PATH] PORT
//
// Prints a summary, then one "result:" line of key=value pairs for scripts.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Awaited operations return their error_code inside a tuple instead of throwing, so connect, write
// and read failures all become failure strings in the Outcome.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// The body must end with exactly these bytes. BodyCheck keeps that many trailing bytes to compare
// against.
constexpr std::string_view kDone = "data: [DONE]\n\n";
constexpr std::string_view kData = "data: ";

// Both -d and -n can be set; once count is set, worker ignores the duration. events stays empty
// unless -e is given.
struct Options {
  unsigned port = 0;
  unsigned connections = 1;
  double duration = 10;
  std::optional<std::uint64_t> count;
  double warmup = 0;
  unsigned threads = 2;
  std::optional<std::uint64_t> events;
  double timeout = 60;
  std::string path = "/v1/chat/completions";
};

// Chunked transfer coding, decoded as the bytes arrive.
class ChunkedDecoder {
 public:
  // Size reads hex digits, Ext skips a chunk extension up to CR, and SizeLf expects LF. Data
  // passes bytes on, DataCr and DataLf expect the CRLF after them, and Trailer skips lines until
  // an empty one. Done and Bad are final.
  enum class State : std::uint8_t { Size, Ext, SizeLf, Data, DataCr, DataLf, Trailer, Done, Bad };

  // The state carries over between calls, so bytes may be split anywhere. Chunk data is handed out
  // in slices, every other byte goes through step, and bytes after Done or Bad are ignored. For
  // example, "5\r\nhello\r\n0\r\n\r\n" gives one on_data("hello") and ends in Done.
  template <class OnData>
  void feed(std::string_view in, OnData&& on_data) {
    std::size_t i = 0;
    while (i < in.size() && state_ != State::Done && state_ != State::Bad) {
      if (state_ == State::Data) {
        // Takes the smaller of what is left in the chunk and in this read. With 5 left and 3 bytes
        // read, it passes 3, and the next feed passes the other 2.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        on_data(in.substr(i, n));
        i += n;
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataCr;
        continue;
      }
      step(in[i++]);
    }
  }

  State state() const { return state_; }

 private:
  void step(char c) {
    switch (state_) {
      case State::Size: {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit >= 0) {
          if (remaining_ > (std::uint64_t{1} << 40)) state_ = State::Bad;
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          ++digits_;
        } else if (digits_ > 0 && c == '\r') {
          state_ = State::SizeLf;
        } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
          state_ = State::Ext;
        } else {
          state_ = State::Bad;
        }
        break;
      }
      // Any byte up to CR is taken as part of the extension and skipped.
      case State::Ext:
        if (c == '\r') state_ = State::SizeLf;
        break;
      case State::SizeLf:
        if (c != '\n') state_ = State::Bad;
        else state_ = remaining_ == 0 ? State::Trailer : State::Data;
        break;
      case State::DataCr:
        state_ = c == '\r' ? State::DataLf : State::Bad;
        break;
      case State::DataLf:
        state_ = c == '\n' ? State::Size : State::Bad;
        // Resetting digits_ makes the next size line again require a digit.
        digits_ = 0;
        break;
      case State::Trailer:
        // trailer_line_ counts the non-CR bytes on the current line. An LF ending an empty line
        // ends the message, so after "0\r\n" a bare "\r\n" gives Done, while a trailer such as "x:
        // y\r\n" is skipped.
        if (c == '\n') {
          if (trailer_line_ == 0) state_ = State::Done;
          trailer_line_ = 0;
        } else if (c != '\r') {
          ++trailer_line_;
        }
        break;
      // Data is consumed by feed itself, and Done and Bad are never stepped, so these cases do
      // nothing.
      case State::Data:
      case State::Done:
      case State::Bad:
        break;
    }
  }

  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  unsigned digits_ = 0;
  std::size_t trailer_line_ = 0;
};

// Counts lines that start with "data: " and keeps the body's last bytes.
class BodyCheck {
 public:
  // Gets decoded body bytes split anywhere. matched_ carries a partial "data: " across calls, so a
  // piece "da" followed by "ta: {" still counts one line.
  void feed(std::string_view d) {
    bytes_ += d.size();
    std::size_t i = 0;
    while (i < d.size()) {
      // On a mismatch i is not advanced, so the search for the next LF starts at that very byte,
      // which may itself be the LF.
      if (matched_ >= 0) {
        if (d[i] == kData[static_cast<std::size_t>(matched_)]) {
          ++i;
          if (++matched_ == static_cast<int>(kData.size())) {
            ++events_;
            matched_ = -1;
          }
          continue;
        }
        matched_ = -1;
      }
      const void* lf = std::memchr(d.data() + i, '\n', d.size() - i);
      // With no LF left, the rest of the piece lies inside one line and matched_ stays -1.
      if (lf == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(lf) - d.data()) + 1;
      matched_ = 0;
    }
    // The last bytes are kept across pieces. A short piece is appended and the front trimmed, so
    // "...data: [DO" followed by "NE]\n\n" still ends with the marker.
    if (d.size() >= kDone.size()) {
      tail_.assign(d.substr(d.size() - kDone.size()));
    } else {
      tail_.append(d);
      if (tail_.size() > kDone.size()) tail_.erase(0, tail_.size() - kDone.size());
    }
  }

  std::uint64_t events() const { return events_; }
  std::uint64_t bytes() const { return bytes_; }
  bool ends_done() const { return tail_ == kDone; }

 private:
  // Starts at 0 because the first body byte is the start of a line.
  int matched_ = 0;  // bytes of "data: " matched at a line start, -1 inside a line
  std::uint64_t events_ = 0;
  std::uint64_t bytes_ = 0;
  std::string tail_;
};

// Both times are in ms from the start of the connect. events and bytes are filled in even when the
// stream failed.
struct Outcome {
  std::string failure;  // empty: the stream was sound
  double ttfb_ms = 0;
  double ttlb_ms = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
};

// Socket and timer shared with the timer's handler, which may run after the
// stream is over.
struct Connection {
  // Held through shared_ptr so that the timer's handler can keep it alive after one_stream has
  // returned.
  explicit Connection(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  tcp::socket socket;
  asio::steady_timer timer;
};

bool has_chunked(std::string_view head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::size_t at = lower.find("\r\ntransfer-encoding:");
  if (at == std::string::npos) return false;
  const std::size_t end = lower.find("\r\n", at + 2);
  return lower.substr(at, end - at).find("chunked") != std::string::npos;
}

double ms_since(Clock::time_point start, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - start).count();
}

asio::awaitable<Outcome> one_stream(const Options& options, const tcp::endpoint& endpoint, const std::string& request) {
  Outcome out;
  auto conn = std::make_shared<Connection>(co_await asio::this_coro::executor);
  // One timeout covers connect, write and every read. The seconds may be fractional, for example
  // -T 0.5.
  conn->timer.expires_after(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.timeout)));
  conn->timer.async_wait([conn](const boost::system::error_code& ec) {
    // Closing the socket makes the pending operation fail with operation_aborted or
    // bad_descriptor, which the read loop reports as "timed out". A cancel from CancelTimer
    // arrives with an error and closes nothing.
    if (!ec) conn->socket.close();
  });
  // Cancels the timer on every way out of the coroutine, early co_return included, so a stream
  // that is over is not closed later by a stale timer.
  struct CancelTimer {
    Connection& c;
    ~CancelTimer() { c.timer.cancel(); }
  } cancel_timer{*conn};

  // Taken before connect, so both times include the connect and the request write.
  const auto start = Clock::now();
  if (auto [ec] = co_await conn->socket.async_connect(endpoint, tuple_awaitable); ec) {
    out.failure = "connect: " + ec.message();
    co_return out;
  }
  conn->socket.set_option(tcp::no_delay(true));
  if (auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(request), tuple_awaitable); ec) {
    out.failure = "write: " + ec.message();
    co_return out;
  }

  std::vector<char> buffer(64 * 1024);
  std::string head;
  std::optional<ChunkedDecoder> decoder;
  BodyCheck body;
  bool first = true;
  for (;;) {
    auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(buffer), tuple_awaitable);
    // Taken right after the read completes and used for both marks, so parsing time is not
    // counted.
    const auto now = Clock::now();
    if (ec) {
      // An EOF that delivered no bytes means the server closed before the chunked body was done.
      out.failure = n == 0 && ec == asio::error::eof ? "connection closed before the end of the body" : "read: " + ec.message();
      // A close by the timer surfaces as one of these codes, and that overrides the message above.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) out.failure = "timed out";
      break;
    }
    std::string_view got(buffer.data(), n);
    if (!decoder) {
      const std::size_t before = head.size();
      head.append(got);
      // The search restarts 3 bytes before the new data, so a terminator split across reads is
      // still found; for example, a head ending "\r\n\r" followed by a piece starting "\n".
      const std::size_t end = head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end == std::string::npos) {
        // Bounds memory when a server never ends its head.
        if (head.size() > 64 * 1024) {
          out.failure = "head too large";
          break;
        }
        continue;
      }
      const std::string_view line(head.data(), head.find("\r\n"));
      // "HTTP/1.x 200" holds the code at bytes 9 to 11, so at least 12 bytes are needed.
      if (!line.starts_with("HTTP/1.") || line.size() < 12) {
        out.failure = "bad status line";
        break;
      }
      if (line.substr(9, 3) != "200") {
        out.failure = fmt::format("status {}", line.substr(9, 3));
        break;
      }
      // Cutting at end + 2 keeps the CRLF of the last header line, which lets has_chunked find
      // that line's end.
      if (!has_chunked(head.substr(0, end + 2))) {
        out.failure = "answer not chunked";
        break;
      }
      decoder.emplace();
      // These are the body bytes that came in the same read as the head. end + 4 is the body's
      // offset in head, and subtracting before turns it into an offset in got; with before 100 and
      // end 120, got.substr(24) remains.
      got = got.substr(end + 4 - before);
    }
    // Empty slices are skipped so that ttfb marks the first real body byte; first makes sure it is
    // set once.
    decoder->feed(got, [&](std::string_view data) {
      if (data.empty()) return;
      if (first) {
        out.ttfb_ms = ms_since(start, now);
        first = false;
      }
      body.feed(data);
    });
    if (decoder->state() == ChunkedDecoder::State::Bad) {
      out.failure = "bad chunk framing";
      break;
    }
    if (decoder->state() == ChunkedDecoder::State::Done) {
      out.ttlb_ms = ms_since(start, now);
      if (!body.ends_done()) out.failure = "body does not end with \"data: [DONE]\"";
      else if (options.events && body.events() != *options.events + 2)
        out.failure = fmt::format("{} data lines, not {}", body.events(), *options.events + 2);
      break;
    }
  }
  out.events = body.events();
  out.bytes = body.bytes();
  // Errors are ignored because the timer may already have closed the socket.
  boost::system::error_code ignored;
  conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
  conn->socket.close(ignored);
  co_return out;
}

// One per worker, so it needs no lock. Each worker runs on its own strand and touches only its own
// Tally, and main merges them after io.run returns.
struct Tally {
  std::vector<double> ttfb;
  std::vector<double> ttlb;
  std::uint64_t streams = 0;
  std::uint64_t events = 0;
  std::uint64_t bytes = 0;
  std::uint64_t failures = 0;
  std::map<std::string, std::uint64_t> reasons;
  Clock::time_point last_end{};
};

// Shared by every worker; only tickets is written concurrently.
struct Run {
  const Options& options;
  tcp::endpoint endpoint;
  std::string request;
  Clock::time_point measure_from;
  Clock::time_point deadline;
  std::atomic<std::uint64_t> tickets{0};
};

asio::awaitable<void> worker(Run& run, Tally& tally) {
  for (;;) {
    const auto begin = Clock::now();
    // Streams started before measure_from are warmup: they run but are not tallied and take no
    // ticket.
    const bool counted = begin >= run.measure_from;
    if (run.options.count) {
      // fetch_add gives each counted stream a distinct ticket. With -n 100, tickets 0 to 99 run,
      // and any worker drawing 100 or more stops.
      if (counted && run.tickets.fetch_add(1) >= *run.options.count) break;
    } else if (begin >= run.deadline) {
      break;
    }
    Outcome o = co_await one_stream(run.options, run.endpoint, run.request);
    if (!counted) continue;
    // The latest completion of any counted stream marks the end of the measured span.
    tally.last_end = std::max(tally.last_end, Clock::now());
    // Events and bytes of failed streams are added too, so the rates include them.
    tally.events += o.events;
    tally.bytes += o.bytes;
    if (!o.failure.empty()) {
      ++tally.failures;
      ++tally.reasons[o.failure];
      continue;
    }
    ++tally.streams;
    tally.ttfb.push_back(o.ttfb_ms);
    tally.ttlb.push_back(o.ttlb_ms);
  }
}

// Nearest rank.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// Succeeds only when the whole text is a number, so "10s" and "" are both rejected.
template <class T>
bool parse(std::string_view s, T& value) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

// Each two-character flag takes the next argument as its value, and there is exactly one
// positional PORT. Any unknown flag, missing value, bad number or extra argument gives nullopt,
// which main turns into the usage text.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.size() == 2 && arg[0] == '-') {
      if (i + 1 >= argc) return std::nullopt;
      const std::string_view v = argv[++i];
      bool ok = true;
      switch (arg[1]) {
        case 'c': ok = parse(v, o.connections) && o.connections > 0; break;
        case 'd': ok = parse(v, o.duration) && o.duration > 0; break;
        // emplace first so that parse writes straight into the optional.
        case 'n': ok = parse(v, o.count.emplace()) && *o.count > 0; break;
        case 'w': ok = parse(v, o.warmup) && o.warmup >= 0; break;
        case 't': ok = parse(v, o.threads) && o.threads > 0; break;
        // -e 0 is accepted and then expects 2 data lines.
        case 'e': ok = parse(v, o.events.emplace()); break;
        case 'T': ok = parse(v, o.timeout) && o.timeout > 0; break;
        case 'p': o.path = v; ok = v.starts_with('/'); break;
        default: ok = false;
      }
      if (!ok) return std::nullopt;
    } else if (!have_port) {
      if (!parse(arg, o.port) || o.port == 0 || o.port > 65535) return std::nullopt;
      have_port = true;
    } else {
      return std::nullopt;
    }
  }
  if (!have_port) return std::nullopt;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fprintf(stderr,
                 "usage: %s [-c CONNECTIONS=1] [-d SECONDS=10 | -n STREAMS] [-w WARMUP_SECONDS=0] [-t THREADS=2]\n"
                 "       [-e EVENTS] [-T TIMEOUT_SECONDS=60] [-p PATH] PORT\n",
                 argv[0]);
    return 2;
  }
  const Options& options = *parsed;

  // Connection: close in the request below means one stream per connection, each opened afresh by
  // one_stream.
  const std::string body = R"({"model":"gpt-x","messages":[{"role":"user","content":"hello"}],"stream":true})";
  const auto warmup = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
  const auto duration = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration));
  const auto start = Clock::now();
  Run run{.options = options,
          .endpoint = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(options.port)),
          .request = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                 "Accept: text/event-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                 options.path, options.port, body.size(), body),
          .measure_from = start + warmup,
          .deadline = start + warmup + duration};

  // The hint matches the number of threads that call run below.
  asio::io_context io(static_cast<int>(options.threads));
  std::vector<Tally> tallies(options.connections);
  // A strand per worker keeps a coroutine from running on two threads at once. io.run returns once
  // every worker has finished, because nothing else keeps io busy.
  for (auto& tally : tallies) asio::co_spawn(asio::make_strand(io), worker(run, tally), asio::detached);
  std::vector<std::thread> pool;
  // Starts at 1 because the main thread is the last of the threads to run io.
  for (unsigned i = 1; i < options.threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();

  Tally all;
  for (auto& t : tallies) {
    all.ttfb.insert(all.ttfb.end(), t.ttfb.begin(), t.ttfb.end());
    all.ttlb.insert(all.ttlb.end(), t.ttlb.begin(), t.ttlb.end());
    all.streams += t.streams;
    all.events += t.events;
    all.bytes += t.bytes;
    all.failures += t.failures;
    for (const auto& [reason, n] : t.reasons) all.reasons[reason] += n;
    all.last_end = std::max(all.last_end, t.last_end);
  }
  // The span runs from the end of warmup to the last counted completion, and is 0 when nothing was
  // counted.
  const double seconds =
      all.last_end > run.measure_from ? std::chrono::duration<double>(all.last_end - run.measure_from).count() : 0;
  // Multiplying a count by rate gives a figure per second, and gives 0 over an empty span.
  const double rate = seconds > 0 ? 1 / seconds : 0;
  const double ttfb50 = percentile(all.ttfb, 0.50), ttfb99 = percentile(all.ttfb, 0.99);
  const double ttlb50 = percentile(all.ttlb, 0.50), ttlb99 = percentile(all.ttlb, 0.99);

  fmt::print("{} connections, {:.2f} s: {} streams, {} failed, {:.1f} streams/s, {:.0f} events/s, {:.1f} MB/s of body\n",
             options.connections, seconds, all.streams, all.failures, all.streams * rate, all.events * rate,
             all.bytes * rate / 1e6);
  fmt::print("time to first body byte: p50 {:.3f} ms, p99 {:.3f} ms\n", ttfb50, ttfb99);
  fmt::print("time to last byte:       p50 {:.3f} ms, p99 {:.3f} ms\n", ttlb50, ttlb99);
  for (const auto& [reason, n] : all.reasons) fmt::print("failed {} times: {}\n", n, reason);
  fmt::print(
      "result: connections={} seconds={:.3f} streams={} failures={} streams_per_s={:.1f} events_per_s={:.0f} "
      "ttfb_p50_ms={:.3f} ttfb_p99_ms={:.3f} ttlb_p50_ms={:.3f} ttlb_p99_ms={:.3f}\n",
      options.connections, seconds, all.streams, all.failures, all.streams * rate, all.events * rate, ttfb50, ttfb99,
      ttlb50, ttlb99);
  // Exits 0 only when no stream failed and at least one succeeded.
  return all.failures == 0 && all.streams > 0 ? 0 : 1;
}
