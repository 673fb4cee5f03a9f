// Finding the bytes that end a plain run inside a JSON string, sixteen bytes
// at a time: what both reading and writing of long texts spend their time on.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::json {

// The first byte from p on that is a quotation mark, a backslash or a
// control byte (0x00..0x1f), or end.
inline const char* find_quote_backslash_or_control(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i unit_sep = _mm_set1_epi8(0x1f);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(x, 0x1f) == 0x1f exactly for the bytes 0x00..0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, unit_sep), unit_sep);
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const int mask = _mm_movemask_epi8(m);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

}  // namespace tarnwick::json
