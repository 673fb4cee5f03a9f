// The body of a streamed chat answer: the destination's bytes pass to the
// client piece by piece, while the event-stream lines going through are read
// for token usage. When the proxy asked for usage itself, the event that
// carries it alone is kept from the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "http/server.hpp"
#include "server/guarded.hpp"
#include "server/stats.hpp"
#include "server/usage.hpp"

namespace tarnwick::server {

namespace asio = boost::asio;

// Splits pieces of a byte stream into lines (ended by LF, one CR before it
// dropped). A line that grows past kMaxRest bytes without its LF is dropped
// whole, up to and including that LF, so memory stays bounded.
class SseLineScanner {
 public:
  static constexpr std::size_t kMaxRest = 65536;

  template <class OnLine>
  void feed(std::string_view piece, OnLine&& on_line) {
    std::size_t pos = 0;
    while (const void* found = std::memchr(piece.data() + pos, '\n', piece.size() - pos)) {
      const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - piece.data());
      const std::string_view part = piece.substr(pos, lf - pos);
      pos = lf + 1;
      if (dropping_) {
        dropping_ = false;
      } else if (rest_.empty()) {
        on_line(strip_cr(part));
      } else {
        rest_.append(part);
        on_line(strip_cr(rest_));
        rest_.clear();
      }
    }
    const std::string_view tail = piece.substr(pos);
    if (dropping_ || tail.empty()) return;
    if (rest_.size() + tail.size() > kMaxRest) {
      rest_.clear();
      dropping_ = true;
    } else {
      rest_.append(tail);
    }
  }

  // Bytes of the unfinished line kept for the next piece.
  std::size_t rest_size() const { return rest_.size(); }

 private:
  static std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string rest_;
  bool dropping_ = false;
};

// The usage of a "data: " line: both token numbers present as non-negative
// integers and not both zero; none otherwise.
std::optional<UsageTokens> stream_line_usage(std::string_view line);

// A "data" field line (after "data:", one blank is dropped) whose value is a
// JSON object with an empty "choices" array and a "usage" object.
bool is_usage_only_line(std::string_view line);

// Takes out of an event stream each event that is a usage-only data line
// and the blank line ending it: a client that asked for no usage never sees
// one. Lines end with LF, CRLF or CR, as event streams have them. An event
// with a line other than comments before that data line, or one going on
// after it, is not that event and passes as it came. A line that may be the
// data line is held until its end; one too long to hold passes as it came.
class UsageEventFilter {
 public:
  // Bytes held at most: a line and its CRLF.
  static constexpr std::size_t kMaxHeld = SseLineScanner::kMaxRest;

  // The bytes to pass on now, in order: `piece` itself when nothing in it is
  // held back or taken out.
  std::string feed(std::string piece);
  // At the end of the stream: what is still held, as it came.
  std::string release();
  std::size_t held_size() const { return held_.size(); }

 private:
  enum class Line : std::uint8_t { Start, Passing, Holding };
  // Fresh: nothing but comments yet; UsageHeld: the usage line is held until
  // the event's next line shows whether the event ends there.
  enum class Event : std::uint8_t { Fresh, UsageHeld, Other };
  // The fate of an LF that may still come to finish a CR line end.
  enum class CrTail : std::uint8_t { None, Pass, Hold, Drop };

  std::string held_;
  Line line_ = Line::Start;
  Event event_ = Event::Fresh;
  CrTail cr_tail_ = CrTail::None;
};

// Whether the usage-only event goes to the client: it does when the client
// asked for usage (or for none) itself.
enum class UsageEvent : std::uint8_t { Relayed, Withheld };

class SseRelayStream final : public http::BodySource {
 public:
  // `model` names the stream in its records and its per-model tokens.
  SseRelayStream(http::ClientResponse inner, std::string model, bool local, std::shared_ptr<Guarded<Stats>> stats,
                 UsageEvent usage_event = UsageEvent::Relayed);

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override;

 private:
  using Result = std::expected<std::optional<std::string>, std::string>;
  // Draining: the destination's answer ended or broke, and the bytes still
  // held went out; that end or break is reported next.
  enum class Phase : std::uint8_t { Relaying, Draining, Ended };

  // The record and count of the answer's end or break, and what to report.
  Result finish(const std::expected<std::optional<std::string>, http::Error>& last);

  http::ClientResponse inner_;
  std::string model_;
  bool local_;
  std::shared_ptr<Guarded<Stats>> stats_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  SseLineScanner lines_;
  std::optional<UsageEventFilter> filter_;
  Phase phase_ = Phase::Relaying;
  // What to report after the held bytes.
  Result last_;
};

}  // namespace tarnwick::server
