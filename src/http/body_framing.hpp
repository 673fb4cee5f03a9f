// The framing of one HTTP/1.1 request body: a declared length, or chunks
// with their size lines and trailer section, each line bounded. It holds no
// socket: the connection feeds it the bytes it has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http::detail {

// What a body, or the part of it that a call could take, came to.
enum class BodyStatus : std::uint8_t {
  More,             // every byte given was taken; more must be read
  Done,             // the body ended; bytes after it belong to the next request
  Malformed,        // bad chunk framing, or a chunk line over its bound
  TrailerTooLarge,  // the trailer section passed its bound
  OverLimit,        // more body bytes than the caller's limit
  Io,               // the connection broke or a deadline passed (from the reader)
};

class BodyFraming {
 public:
  void none() { phase_ = Phase::Done; }
  void length(std::uint64_t n) {
    phase_ = n == 0 ? Phase::Done : Phase::Length;
    left_ = n;
  }
  void chunked() {
    phase_ = Phase::SizeLine;
    left_ = 0;
    trailer_ = 0;
  }
  void reset_count() { taken_ = 0; }
  bool done() const { return phase_ == Phase::Done; }

  // Takes what it can of `in`: body bytes go to `out` (dropped when null),
  // failing with OverLimit once more than `limit` of them were taken since
  // reset_count(). `used` tells how many bytes of `in` were consumed.
  BodyStatus take(std::string_view in, std::size_t& used, std::string* out, std::size_t limit);

  // How many more bytes are worth reading, at most `most`, with `buffered`
  // still untaken: a line is never buffered past its bound.
  std::size_t room(std::size_t buffered, std::size_t most) const;

 private:
  enum class Phase : std::uint8_t { Length, SizeLine, Data, DataEnd, Trailer, Done };
  enum class Line : std::uint8_t { Whole, More, Bad, TooLong };

  // The line at the start of `in`, at most `bound` bytes before its CRLF.
  static Line find_line(std::string_view in, std::size_t bound, std::string_view& line);
  BodyStatus size_line(std::string_view line);
  static bool field_line(std::string_view line);

  Phase phase_ = Phase::Done;
  std::uint64_t left_ = 0;    // of the declared length, or of the current chunk
  std::uint64_t taken_ = 0;   // body bytes since reset_count()
  std::size_t trailer_ = 0;   // bytes of the trailer section so far
};

}  // namespace tarnwick::http::detail
