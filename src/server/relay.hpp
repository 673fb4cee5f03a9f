// The body of a streamed chat answer: the destination's bytes pass to the
// client unchanged, piece by piece, while the event-stream lines going
// through are read for token usage.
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

class SseRelayStream final : public http::BodySource {
 public:
  // `model` names the stream in its records and its per-model tokens.
  SseRelayStream(http::ClientResponse inner, std::string model, bool local, std::shared_ptr<Guarded<Stats>> stats);

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override;

 private:
  http::ClientResponse inner_;
  std::string model_;
  bool local_;
  std::shared_ptr<Guarded<Stats>> stats_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  SseLineScanner lines_;
  bool ended_ = false;
};

}  // namespace tarnwick::server
