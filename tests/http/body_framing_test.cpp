// The HTTP/1.1 request body framing on its own: what each input comes to,
// fed whole and a byte at a time as a connection's reads might cut it.
#include "http/body_framing.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "http/limits.hpp"

namespace tarnwick::http::detail {
namespace {

// 2^40 bytes (1 TiB), far past any input here, so only the rows that pass their own limit can end
// in OverLimit.
constexpr std::size_t no_limit = std::size_t{1} << 40;

// How the body is framed: a declared length, chunks, or no body at all.
struct Framing {
  // Set, with chunked false, means a declared length; unset, with chunked false, means no body;
  // start() tests chunked first, so it wins if both are set.
  std::optional<std::uint64_t> length;
  bool chunked = false;
};
constexpr Framing chunked{std::nullopt, true};
constexpr Framing length(std::uint64_t n) { return {n, false}; }
constexpr Framing none{};

// Puts a fresh BodyFraming into the chosen mode and calls reset_count() after that and before any
// take(), so whole() and bytewise() start alike.
BodyFraming start(const Framing& framing) {
  BodyFraming f;
  if (framing.chunked) {
    f.chunked();
  } else if (framing.length) {
    f.length(*framing.length);
  } else {
    f.none();
  }
  f.reset_count();
  return f;
}

struct Outcome {
  BodyStatus status;
  std::string body;
  std::size_t used = 0;  // bytes of the input taken
};

// A single take() over all the input; `used` reports how many bytes were consumed and the decoded
// body goes to out.body under `limit`.
Outcome whole(const Framing& framing, std::string_view input, std::size_t limit) {
  BodyFraming f = start(framing);
  Outcome out;
  out.status = f.take(input, out.used, &out.body, limit);
  return out;
}

// The bytes arrive one by one; what is not taken stays buffered, as in the connection.
Outcome bytewise(const Framing& framing, std::string_view input, std::size_t limit) {
  BodyFraming f = start(framing);
  Outcome out{BodyStatus::More, {}, 0};
  std::string buffered;
  // Runs size+1 rounds. Round 0 calls take() on an empty buffer, so a framing needing no bytes
  // must finish there. E.g. length(5) over "helloGET" ends Done in round 5 with used 5, and the
  // three bytes never fed count as left.
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i > 0) buffered += input[i - 1];
    std::size_t used = 0;
    out.status = f.take(buffered, used, &out.body, limit);
    // Untaken bytes stay at the front and are offered again with the next byte, so take() sees a
    // partial line many times.
    buffered.erase(0, used);
    out.used += used;
    if (out.status != BodyStatus::More) break;
  }
  return out;
}

struct Case {
  std::string name;
  Framing framing;
  std::string input;
  BodyStatus status;
  std::string body;          // checked when the body ended or wants more
  std::size_t left = 0;      // bytes after the body, left to the next request
  std::size_t limit = no_limit;
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The size line before its CRLF is "3;" plus max_chunk_line_bytes-2 bytes, exactly the bound, so
// the bound leaves the CRLF out. The next line is one byte longer and must be Malformed.
const std::string at_line_bound = "3;" + repeat('e', limits::max_chunk_line_bytes - 2) + "\r\n";
const std::string over_line_bound = "3;" + repeat('e', limits::max_chunk_line_bytes - 1) + "\r\n";
// One field filling the trailer section, its empty last line included.
const std::string trailer_at_bound = "X: " + repeat('t', limits::max_trailer_bytes - 7) + "\r\n\r\n";
// "X: " (3 bytes) plus max_trailer_bytes-7 bytes plus two CRLFs (4 bytes) is exactly
// max_trailer_bytes, so the trailer bound counts every CRLF. This one is a byte over and must give
// TrailerTooLarge.
const std::string trailer_over_bound = "X: " + repeat('t', limits::max_trailer_bytes - 6) + "\r\n\r\n";

class BodyFramingInputs : public testing::TestWithParam<Case> {};

// Body and left are compared only for Done and More; the cases pin neither for a failure.
TEST_P(BodyFramingInputs, ComeToTheSameOutcomeHoweverCut) {
  const Case& c = GetParam();
  for (const auto& [how, outcome] : {std::pair{"whole", whole(c.framing, c.input, c.limit)},
                                     std::pair{"a byte at a time", bytewise(c.framing, c.input, c.limit)}}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == BodyStatus::Done || c.status == BodyStatus::More) {
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(c.input.size() - outcome.used, c.left);
    }
  }
}

// Rows read as name, framing, input, status, body, bytes left, limit. "10000000000000000" is 16^16
// = 2^64, one past what 64 bits hold. The two rows that never end run four times past their bound
// with no line end, so they must fail before any CRLF comes.
const Case cases[] = {
    {"no body", none, "GET", BodyStatus::Done, "", 3},
    {"length zero", length(0), "x", BodyStatus::Done, "", 1},
    {"length", length(5), "hello", BodyStatus::Done, "hello"},
    {"length then the next request", length(5), "helloGET", BodyStatus::Done, "hello", 3},
    {"length not all there", length(5), "hel", BodyStatus::More, "hel"},
    {"length over the limit", length(10), "0123456789", BodyStatus::OverLimit, "", 0, 5},
    {"length at the limit", length(5), "hello", BodyStatus::Done, "hello", 0, 5},
    {"chunks", chunked, "3\r\nabc\r\n5\r\ndefgh\r\n0\r\n\r\n", BodyStatus::Done, "abcdefgh"},
    {"chunks then the next request", chunked, "3\r\nabc\r\n0\r\n\r\nGET", BodyStatus::Done, "abc", 3},
    {"hex sizes of either case", chunked, "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", BodyStatus::Done,
     "01234567890123456789a"},
    {"leading zeros", chunked, "0003\r\nabc\r\n000\r\n\r\n", BodyStatus::Done, "abc"},
    {"extensions", chunked, "3;a=b;c\r\nabc\r\n3 ; q=\"x\"\r\ndef\r\n0;end\r\n\r\n", BodyStatus::Done, "abcdef"},
    {"trailer fields", chunked, "3\r\nabc\r\n0\r\nX-One: 1\r\nX-Two:\t2\r\n\r\n", BodyStatus::Done, "abc"},
    {"size line at its bound", chunked, at_line_bound + "abc\r\n0\r\n\r\n", BodyStatus::Done, "abc"},
    {"trailer at its bound", chunked, "0\r\n" + trailer_at_bound, BodyStatus::Done, ""},
    {"chunk not all there", chunked, "5\r\nab", BodyStatus::More, "ab"},
    {"trailer not all there", chunked, "0\r\nX-One: 1\r\n", BodyStatus::More, ""},
    {"chunks over the limit", chunked, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", BodyStatus::OverLimit, "", 0, 5},
    {"chunks at the limit", chunked, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", BodyStatus::Done, "abcde", 0, 5},
    {"no size", chunked, ";x\r\n", BodyStatus::Malformed, ""},
    {"not hex", chunked, "zz\r\n", BodyStatus::Malformed, ""},
    {"text after the size", chunked, "3 x\r\nabc\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"size past 64 bits", chunked, "10000000000000000\r\n", BodyStatus::Malformed, ""},
    {"bare LF after the size", chunked, "3\nabc\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"CR inside the size line", chunked, "3;a\rb\r\nabc\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"control byte in an extension", chunked, "3;a\x01\r\nabc\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"no CRLF after the data", chunked, "3\r\nabcX\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"CR without LF after the data", chunked, "3\r\nabc\rX0\r\n\r\n", BodyStatus::Malformed, ""},
    {"size line one over its bound", chunked, over_line_bound + "abc\r\n0\r\n\r\n", BodyStatus::Malformed, ""},
    {"size line that never ends", chunked, "3;" + repeat('e', 4 * limits::max_chunk_line_bytes),
     BodyStatus::Malformed, ""},
    {"trailer line without a colon", chunked, "0\r\nX-One\r\n\r\n", BodyStatus::Malformed, ""},
    {"trailer name empty", chunked, "0\r\n: 1\r\n\r\n", BodyStatus::Malformed, ""},
    {"trailer name with a space", chunked, "0\r\nX One: 1\r\n\r\n", BodyStatus::Malformed, ""},
    {"trailer value with a control byte", chunked, "0\r\nX-One: \x7f\r\n\r\n", BodyStatus::Malformed, ""},
    {"trailer one over its bound", chunked, "0\r\n" + trailer_over_bound, BodyStatus::TrailerTooLarge, ""},
    {"trailer that never ends", chunked, "0\r\nX: " + repeat('t', 4 * limits::max_trailer_bytes),
     BodyStatus::TrailerTooLarge, ""},
};

// Test names allow only letters, digits and underscores, so other bytes become '_', e.g. "length
// zero" gives "length_zero"; the cast keeps std::isalnum defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, BodyFramingInputs, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

// Reads are sized so that no line is buffered past its bound.
TEST(BodyFraming, RoomStopsAtTheBoundOfTheLineAtHand) {
  constexpr std::size_t most = 64 * 1024;
  struct Room {
    std::string name;
    Framing framing;
    std::string taken;     // fed first, wholly taken
    std::size_t buffered;  // bytes then waiting untaken
    std::size_t room;
  };
  // Taken bytes still count: after "X: 1\r\n" (6 bytes) the trailer room is max_trailer_bytes - 6.
  // A declared length bounds the room by what is left of it, yet a zero length still gives `most`.
  const Room rooms[] = {
      {"size line", chunked, "", 0, limits::max_chunk_line_bytes + 2},
      {"size line part read", chunked, "", 10, limits::max_chunk_line_bytes + 2 - 10},
      {"size line at its bound", chunked, "", limits::max_chunk_line_bytes + 2, 1},
      {"chunk data", chunked, "5\r\n", 0, most},
      {"trailer", chunked, "0\r\n", 0, limits::max_trailer_bytes},
      {"trailer after a field", chunked, "0\r\nX: 1\r\n", 0, limits::max_trailer_bytes - 6},
      {"declared length", length(100), "", 0, 100},
      {"declared length past a read", length(1 << 20), "", 0, most},
      {"declared length of zero", length(0), "", 0, most},
  };
  for (const auto& r : rooms) {
    SCOPED_TRACE(r.name);
    BodyFraming f = start(r.framing);
    std::size_t used = 0;
    // Feeds the prefix with no body sink and no limit; the assert checks it was wholly taken, so
    // the framing sits at the line under test with nothing buffered.
    f.take(r.taken, used, nullptr, no_limit);
    ASSERT_EQ(used, r.taken.size());
    EXPECT_EQ(f.room(r.buffered, most), r.room);
  }
}

}  // namespace
}  // namespace tarnwick::http::detail
