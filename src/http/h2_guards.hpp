// The guards of one HTTP/2 connection against what a client sends: the watch
// on an unfinished header block, the rate of frames that carry nothing, the
// allowance of stream resets and the byte count of a header block. Each
// says whether the connection goes on, and if not why (the reason its log
// record gives); time comes in as an argument, so each is tried on a fake clock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::http {

// Whether the connection goes on; `reason` says why not.
struct Verdict {
  const char* reason = nullptr;
  static constexpr Verdict pass() { return {}; }
  static constexpr Verdict end(const char* why) { return {why}; }
  constexpr explicit operator bool() const { return reason == nullptr; }
};

// A token bucket for the streams an HTTP/2 client resets: a burst, then a
// steady rate, refilled as time passes rather than in whole seconds.
class ResetAllowance {
 public:
  using Clock = std::chrono::steady_clock;
  ResetAllowance(unsigned burst, unsigned per_second) : burst_(burst), per_second_(per_second), tokens_(burst) {}

  // One reset at `now`: it ends the connection once none is left.
  Verdict take(Clock::time_point now) {
    if (last_ != Clock::time_point{}) {
      const double refill = std::chrono::duration<double>(now - last_).count() * per_second_;
      tokens_ = std::min<double>(burst_, tokens_ + refill);
    }
    last_ = now;
    if (tokens_ < 1) return Verdict::end("too many streams reset");
    tokens_ -= 1;
    return Verdict::pass();
  }

 private:
  double burst_;
  double per_second_;
  double tokens_;
  Clock::time_point last_{};
};

// Frames that carry nothing (empty DATA, SETTINGS, PING), counted in
// one-second windows: more than the limit in one ends the connection.
class FrameRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FrameRate(unsigned limit) : limit_(limit) {}

  Verdict count(Clock::time_point now) {
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      count_ = 0;
    }
    if (++count_ > limit_) return Verdict::end("a flood of frames without content");
    return Verdict::pass();
  }

 private:
  unsigned limit_;
  unsigned count_ = 0;
  Clock::time_point window_{};
};

// Follows the frames of what the client sends, to know whether a header
// block is unfinished: from the first byte of a HEADERS (or PUSH_PROMISE)
// frame to the end of the frame that carries END_HEADERS. nghttp2 holds such
// a block with no deadline of its own.
class HeaderBlockWatch {
 public:
  using Clock = std::chrono::steady_clock;

  void feed(std::string_view data, Clock::time_point now) {
    while (!data.empty()) {
      if (preface_left_ > 0) {
        const std::size_t n = std::min(preface_left_, data.size());
        preface_left_ -= n;
        data.remove_prefix(n);
        continue;
      }
      if (have_ < head_.size()) {
        const std::size_t n = std::min(head_.size() - have_, data.size());
        std::copy_n(data.data(), n, head_.begin() + static_cast<std::ptrdiff_t>(have_));
        have_ += n;
        data.remove_prefix(n);
        if (have_ == head_.size()) begin_frame(now);
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, data.size()));
      payload_left_ -= n;
      data.remove_prefix(n);
      if (payload_left_ == 0) end_frame();
    }
  }
  std::optional<Clock::time_point> open_since() const { return since_; }
  // A block open for `limit` at `now` ends the connection.
  Verdict check(Clock::time_point now, Clock::duration limit) const {
    if (since_ && now - *since_ >= limit) return Verdict::end("a header block left unfinished");
    return Verdict::pass();
  }

 private:
  // Frame types and the END_HEADERS flag, as the protocol numbers them.
  static constexpr std::uint8_t headers_type = 0x1, push_promise_type = 0x5, continuation_type = 0x9;
  static constexpr std::uint8_t end_headers_flag = 0x4;

  void begin_frame(Clock::time_point now) {
    payload_left_ = (std::uint32_t{head_[0]} << 16) | (std::uint32_t{head_[1]} << 8) | head_[2];
    const std::uint8_t type = head_[3];
    const bool opens = type == headers_type || type == push_promise_type;
    if (opens && !since_) since_ = now;
    ends_block_ = (opens || type == continuation_type) && (head_[4] & end_headers_flag);
    if (payload_left_ == 0) end_frame();
  }
  void end_frame() {
    have_ = 0;
    if (ends_block_) since_.reset();
    ends_block_ = false;
  }

  std::size_t preface_left_ = 24;  // the client preface comes first
  std::array<std::uint8_t, 9> head_{};
  std::size_t have_ = 0;
  std::uint32_t payload_left_ = 0;
  bool ends_block_ = false;
  std::optional<Clock::time_point> since_;
};

// The bytes of one header block as HPACK counts a header list's size
// (trailers too), and the blocks over the bound one connection sent. Past
// the bound nothing of the block is kept and it gets 431; far past it (a
// block of references to one large table entry costs a byte each to send,
// and the session checks every field it hands over) the connection ends at
// once, as it does at the last oversized block allowed.
class HeaderBlockBytes {
 public:
  // A block this many times over the bound ends its connection at once.
  static constexpr std::size_t cutoff = 4;

  HeaderBlockBytes(std::size_t bound, unsigned max_oversized) : bound_(bound), max_oversized_(max_oversized) {}

  void begin() { bytes_ = 0; }
  Verdict add(std::size_t name_bytes, std::size_t value_bytes) {
    bytes_ += name_bytes + value_bytes + 32;
    if (bytes_ > cutoff * bound_) return Verdict::end("a header block far over its bound");
    return Verdict::pass();
  }
  // The block being received is over the bound.
  bool over() const { return bytes_ > bound_; }
  // One more block over the bound was answered.
  Verdict oversized() {
    if (++oversized_ < max_oversized_) return Verdict::pass();
    return Verdict::end("too many oversized header blocks");
  }

 private:
  std::size_t bound_;
  unsigned max_oversized_;
  std::size_t bytes_ = 0;
  unsigned oversized_ = 0;
};

}  // namespace tarnwick::http
