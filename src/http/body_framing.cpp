/*
 * Decodes one request body from bytes the connection feeds in, step by step through phases. A
 * declared length runs Length then Done. A chunked body runs SizeLine, Data and DataEnd for each
 * chunk, then Trailer until an empty line. take() loops over the phases until the input runs out
 * or a status other than More stops it. room() keeps reads from growing a line past its bound.
 */
#include "http/body_framing.hpp"

#include <algorithm>
#include <limits>

#include "http/header_bytes.hpp"
#include "http/limits.hpp"
#include "text/ascii.hpp"

namespace tarnwick::http::detail {

BodyFraming::Line BodyFraming::find_line(std::string_view in, std::size_t bound, std::string_view& line) {
  // The window holds at most the bound's line bytes plus CRLF. With a bound of 10, twelve bytes
  // with no LF are TooLong, and fewer are More.
  const std::size_t window = std::min(in.size(), bound + 2);
  const std::size_t end = in.substr(0, window).find('\n');
  if (end == std::string_view::npos) return window == bound + 2 ? Line::TooLong : Line::More;
  // A bare LF, or a CR inside the line, is not a line end.
  if (end == 0 || in[end - 1] != '\r') return Line::Bad;
  line = in.substr(0, end - 1);
  if (line.find('\r') != std::string_view::npos) return Line::Bad;
  return line.size() > bound ? Line::TooLong : Line::Whole;
}

BodyStatus BodyFraming::size_line(std::string_view line) {
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size() && text::hex_value(line[i]) >= 0; ++i) {
    // Checks before multiplying by 16: past max >> 4 the next digit would overflow, so a huge size
    // is Malformed instead of wrapping.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return BodyStatus::Malformed;
    size = size * 16 + static_cast<std::uint64_t>(text::hex_value(line[i]));
  }
  if (i == 0) return BodyStatus::Malformed;
  std::string_view extensions = line.substr(i);
  while (!extensions.empty() && is_ows(extensions.front())) extensions.remove_prefix(1);
  // After optional whitespace, anything left must be extensions that begin with ';'.
  if (!extensions.empty() && extensions.front() != ';') return BodyStatus::Malformed;
  for (char c : extensions) {
    if (!is_field_value_byte(static_cast<unsigned char>(c))) return BodyStatus::Malformed;
  }
  // A zero size is the last chunk, so the trailer section follows. More tells take() to go on.
  if (size == 0) {
    phase_ = Phase::Trailer;
  } else {
    phase_ = Phase::Data;
    left_ = size;
  }
  return BodyStatus::More;
}

bool BodyFraming::field_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const std::string_view value = line.substr(colon + 1);
  return is_token(line.substr(0, colon)) && std::all_of(value.begin(), value.end(), [](char c) {
           return is_field_value_byte(static_cast<unsigned char>(c));
         });
}

BodyStatus BodyFraming::take(std::string_view in, std::size_t& used, std::string* out, std::size_t limit) {
  used = 0;
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (phase_) {
      case Phase::Done:
        return BodyStatus::Done;
      case Phase::Length:
      case Phase::Data: {
        // Takes what is both buffered and still owed. If 5 bytes are owed and 8 are given, 5 are
        // taken and 3 are left for the next phase.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        if (n == 0) return BodyStatus::More;
        // The limit counts every call since reset_count(), so the sizes of all chunks add up.
        if (taken_ + n > limit) return BodyStatus::OverLimit;
        if (out) out->append(rest.data(), n);
        taken_ += n;
        left_ -= n;
        used += n;
        // A declared length ends the body here, but a chunk's data must still be followed by CRLF.
        if (left_ == 0) phase_ = phase_ == Phase::Length ? Phase::Done : Phase::DataEnd;
        break;
      }
      case Phase::DataEnd:
        if (rest.empty()) return BodyStatus::More;
        // Checked one byte at a time, so a wrong first byte fails without waiting for the second.
        if (rest[0] != '\r') return BodyStatus::Malformed;
        if (rest.size() < 2) return BodyStatus::More;
        if (rest[1] != '\n') return BodyStatus::Malformed;
        used += 2;
        phase_ = Phase::SizeLine;
        break;
      case Phase::SizeLine: {
        std::string_view line;
        switch (find_line(rest, limits::max_chunk_line_bytes, line)) {
          case Line::More:
            return BodyStatus::More;
          case Line::Bad:
          case Line::TooLong:
            return BodyStatus::Malformed;
          case Line::Whole:
            break;
        }
        if (auto status = size_line(line); status != BodyStatus::More) return status;
        // The +2 consumes the CRLF that find_line() left out of the line.
        used += line.size() + 2;
        break;
      }
      case Phase::Trailer: {
        // The bound counts the section's line ends, the empty last line too.
        if (trailer_ + 2 > limits::max_trailer_bytes) return BodyStatus::TrailerTooLarge;
        std::string_view line;
        // This line's own CRLF comes off its bound, so trailer_ never passes the section bound.
        switch (find_line(rest, limits::max_trailer_bytes - trailer_ - 2, line)) {
          case Line::More:
            return BodyStatus::More;
          case Line::Bad:
            return BodyStatus::Malformed;
          case Line::TooLong:
            return BodyStatus::TrailerTooLarge;
          case Line::Whole:
            break;
        }
        // Trailer fields are checked but not kept.
        if (!line.empty() && !field_line(line)) return BodyStatus::Malformed;
        used += line.size() + 2;
        trailer_ += line.size() + 2;
        if (line.empty()) phase_ = Phase::Done;
        break;
      }
    }
  }
}

std::size_t BodyFraming::room(std::size_t buffered, std::size_t most) const {
  // This is the room left in a line's window after what is buffered. A window of 10 with 4
  // buffered gives 6, and the result is never zero.
  auto line_room = [buffered](std::size_t window) { return window > buffered ? window - buffered : 1; };
  switch (phase_) {
    case Phase::Length:
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(left_, 1, most));
    case Phase::SizeLine:
      return line_room(limits::max_chunk_line_bytes + 2);
    case Phase::Trailer:
      // The window is what the section bound still allows, and min keeps the subtraction from
      // wrapping.
      return line_room(limits::max_trailer_bytes - std::min(trailer_, limits::max_trailer_bytes));
    case Phase::Data:
    case Phase::DataEnd:
    case Phase::Done:
      break;
  }
  return most;
}

}  // namespace tarnwick::http::detail
