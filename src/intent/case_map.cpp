#include "intent/case_map.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace tarnwick::intent {
namespace {

using IcuMap = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// The mapping functions take the map as const: one root-locale map serves
// every thread.
const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the leading all-ASCII stretch, eight bytes at a time.
std::size_t ascii_prefix(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

template <bool Upper>
void append_ascii(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  char* dst = out.data() + at;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if constexpr (Upper) {
      dst[i] = static_cast<char>(c - ((static_cast<unsigned>(c - 'a') < 26u) ? 0x20 : 0));
    } else {
      dst[i] = static_cast<char>(c + ((static_cast<unsigned>(c - 'A') < 26u) ? 0x20 : 0));
    }
  }
}

// One ICU call over a stretch that starts and ends at a context boundary.
template <bool Upper>
void append_icu(std::string_view text, std::string& out) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.size() > static_cast<std::size_t>(INT32_MAX / 3)) {
    append_ascii<Upper>(text, out);
    return;
  }
  const IcuMap fn = Upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
  const std::size_t at = out.size();
  const auto src_len = static_cast<int32_t>(text.size());
  // Lower-casing grows by at most half (İ), upper-casing by up to three times (ΐ).
  std::size_t capacity = text.size() + text.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        fn(map, out.data() + at, static_cast<int32_t>(capacity), text.data(), src_len, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && written > 0) {
      capacity = static_cast<std::size_t>(written);
      continue;
    }
    if (U_FAILURE(status) || written < 0) break;
    out.resize(at + static_cast<std::size_t>(written));
    return;
  }
  out.resize(at);
  append_ascii<Upper>(text, out);
}

// ASCII white space is neither cased nor case-ignorable, so the only
// context rule of the root locale (final sigma) never looks across it:
// the text can be mapped in stretches cut there. ASCII stretches take the
// byte loop; a stretch holding other bytes goes to ICU, joined with its
// neighbours when the ASCII gap between them is short.
template <bool Upper>
void append_mapped(std::string_view text, std::string& out) {
  constexpr std::size_t kShortGap = 64;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix(p + i, n - i);
    if (i + ascii == n) {
      append_ascii<Upper>(text.substr(i), out);
      return;
    }
    // Back up to just after the white space before the first non-ASCII byte.
    std::size_t start = i + ascii;
    while (start > i && !is_ascii_space(static_cast<unsigned char>(p[start - 1]))) --start;
    append_ascii<Upper>(text.substr(i, start - i), out);
    // Run on to a white space that is followed by a long ASCII stretch.
    std::size_t end = i + ascii;
    for (;;) {
      while (end < n && !is_ascii_space(static_cast<unsigned char>(p[end]))) ++end;
      if (end == n) break;
      const std::size_t gap = ascii_prefix(p + end, n - end);
      if (end + gap == n || gap >= kShortGap) break;
      end += gap;
    }
    append_icu<Upper>(text.substr(start, end - start), out);
    i = end;
  }
}

}  // namespace

void append_lower(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  append_mapped<false>(text, out);
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(text, out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_mapped<true>(text, out);
  return out;
}

}  // namespace tarnwick::intent
