// UTF-8 checks shared by every reader of outside text (JSON bodies, the
// configuration file, error bodies): one reading of which byte sequences are
// well formed, so no two layers disagree about the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::text {

// The sequence that starts at one position. When well formed, size is its
// whole length (1 to 4). When not, size is the length of its maximal subpart:
// the longest prefix that some well-formed sequence begins with, or 1 when
// there is none. A decoder that puts one U+FFFD for each such subpart and
// goes on after it gives the replacement output that browsers give too.
struct Utf8Sequence {
  std::size_t size;
  bool valid;
};

namespace utf8_detail {

// The length of the well-formed sequence at p, or minus the length of its
// maximal subpart: one number, so that a check for validity alone compiles
// to the plain branches of a length-or-nothing test.
constexpr int step(const char* p, const char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const auto follows = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xbf) {
    return k < left && static_cast<unsigned char>(p[k]) >= lo && static_cast<unsigned char>(p[k]) <= hi;
  };
  const unsigned lead = static_cast<unsigned char>(p[0]);
  if (lead < 0x80) return 1;
  // Only the second byte has a range narrower than 80..BF; it is what rules
  // out overlongs (E0, F0), surrogates (ED) and values past U+10FFFF (F4).
  if (lead < 0xc2) return -1;
  if (lead < 0xe0) return follows(1) ? 2 : -1;
  if (lead < 0xf0) {
    if (!follows(1, lead == 0xe0 ? 0xa0 : 0x80, lead == 0xed ? 0x9f : 0xbf)) return -1;
    return follows(2) ? 3 : -2;
  }
  if (lead < 0xf5) {
    if (!follows(1, lead == 0xf0 ? 0x90 : 0x80, lead == 0xf4 ? 0x8f : 0xbf)) return -1;
    if (!follows(2)) return -2;
    return follows(3) ? 4 : -3;
  }
  return -1;
}

}  // namespace utf8_detail

// The sequence at p, for p < end. Overlong forms, the surrogates
// U+D800..U+DFFF and code points above U+10FFFF are not well formed, nor a
// sequence cut off by the end.
constexpr Utf8Sequence utf8_sequence(const char* p, const char* end) {
  const int n = utf8_detail::step(p, end);
  return n > 0 ? Utf8Sequence{static_cast<std::size_t>(n), true} : Utf8Sequence{static_cast<std::size_t>(-n), false};
}

// The sequence at bytes[pos], for pos < bytes.size().
constexpr Utf8Sequence utf8_sequence(std::string_view bytes, std::size_t pos) {
  return utf8_sequence(bytes.data() + pos, bytes.data() + bytes.size());
}

// Whether bytes are UTF-8 throughout. ASCII is passed over sixteen bytes at a
// time, since most of what is checked (prompts, code, keys) is mostly ASCII.
inline bool is_valid_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
#if defined(__SSE2__)
    if (end - p >= 16) {
      const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
      if (mask == 0) {
        p += 16;
        continue;
      }
      p += __builtin_ctz(static_cast<unsigned>(mask));
    }
#endif
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // A stretch of non-ASCII letters is taken one sequence at a time.
    do {
      const int n = utf8_detail::step(p, end);
      if (n < 0) return false;
      p += n;
    } while (p < end && static_cast<unsigned char>(*p) >= 0x80);
  }
  return true;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                      static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 4);
  }
}

}  // namespace tarnwick::text
