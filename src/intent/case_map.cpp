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
void fold_ascii(const char* src, std::size_t n, char* dst) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if constexpr (Upper) {
      dst[i] = static_cast<char>(c - ((static_cast<unsigned>(c - 'a') < 26u) ? 0x20 : 0));
    } else {
      dst[i] = static_cast<char>(c + ((static_cast<unsigned>(c - 'A') < 26u) ? 0x20 : 0));
    }
  }
}

template <bool Upper>
void append_ascii(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  fold_ascii<Upper>(text.data(), text.size(), out.data() + at);
}

// One ICU call over a stretch that starts and ends at a context boundary.
// Should ICU fail, or the stretch pass its int32 lengths (never for a body
// within the 2 MiB limit), only ASCII letters are mapped.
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

// ASCII white space is neither cased nor case-ignorable, so no context
// rule of the root locale (final sigma) looks across it: a text can be
// mapped in stretches cut there. Here ASCII stretches take the byte loop; a
// stretch holding other bytes goes to ICU, joined with its neighbours when
// the ASCII gap between them is short.
void append_upper(std::string_view text, std::string& out) {
  constexpr std::size_t kShortGap = 64;
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = ascii_prefix(p + i, n - i);
    if (i + ascii == n) {
      append_ascii<true>(text.substr(i), out);
      return;
    }
    // Back up to just after the white space before the first non-ASCII byte.
    std::size_t start = i + ascii;
    while (start > i && !is_ascii_space(static_cast<unsigned char>(p[start - 1]))) --start;
    append_ascii<true>(text.substr(i, start - i), out);
    // Run on to a white space that is followed by a long ASCII stretch.
    std::size_t end = i + ascii;
    for (;;) {
      while (end < n && !is_ascii_space(static_cast<unsigned char>(p[end]))) ++end;
      if (end == n) break;
      const std::size_t gap = ascii_prefix(p + end, n - end);
      if (end + gap == n || gap >= kShortGap) break;
      end += gap;
    }
    append_icu<true>(text.substr(start, end - start), out);
    i = end;
  }
}

// Lower-case mappings of the two-byte code points (U+0080 to U+07FF), each
// taken from ICU. Outside the final-sigma rule a code point's lower-case
// mapping does not depend on its neighbours in the root locale, so these
// may be applied one by one. Capital sigma has no entry: a stretch holding
// it goes to ICU whole.
class TwoByteLower {
 public:
  struct Entry {
    std::uint8_t size = 0;  // 0: no entry
    char bytes[3] = {};
  };

  TwoByteLower() {
    std::string out;
    for (char32_t cp = 0x80; cp < 0x800; ++cp) {
      if (cp == kCapitalSigma) continue;
      const char in[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
      out.clear();
      append_icu<false>(std::string_view(in, 2), out);
      if (out.empty() || out.size() > 3) continue;
      Entry& e = entries_[cp - 0x80];
      e.size = static_cast<std::uint8_t>(out.size());
      std::memcpy(e.bytes, out.data(), out.size());
    }
  }

  const Entry& operator[](char32_t cp) const { return entries_[cp - 0x80]; }

 private:
  static constexpr char32_t kCapitalSigma = 0x3A3;
  Entry entries_[0x800 - 0x80];
};

const TwoByteLower& two_byte_lower() {
  static const TwoByteLower table;
  return table;
}

}  // namespace

// One pass: ASCII runs through the byte loop and two-byte letters through
// the table; a stretch between ASCII white space that holds anything else
// (longer sequences, capital sigma, ill-formed bytes) is redone by ICU whole.
void append_lower(std::string_view text, std::string& out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const TwoByteLower& table = two_byte_lower();
  // Lower-casing grows a text by at most half (two bytes to three).
  std::size_t o = out.size();
  out.resize(o + n + n / 2 + 8);
  // Everything before `settled` is mapped for good.
  std::size_t settled = 0;
  std::string scratch;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = in[i];
    if (c < 0x80) {
      // Short runs (the blanks between non-ASCII words) stay in this loop.
      if (i + 1 < n && in[i + 1] >= 0x80) {
        out[o++] = static_cast<char>(c + ((static_cast<unsigned>(c - 'A') < 26u) ? 0x20 : 0));
        ++i;
        continue;
      }
      const std::size_t run = ascii_prefix(text.data() + i, n - i);
      fold_ascii<false>(text.data() + i, run, out.data() + o);
      o += run;
      i += run;
      continue;
    }
    if (c >= 0xC2 && c < 0xE0 && i + 1 < n && (in[i + 1] & 0xC0) == 0x80) {
      const TwoByteLower::Entry& e = table[(static_cast<char32_t>(c & 0x1F) << 6) | (in[i + 1] & 0x3F)];
      if (e.size != 0) {
        std::memcpy(out.data() + o, e.bytes, 3);
        o += e.size;
        i += 2;
        continue;
      }
    }
    // Back to the stretch start, taking back what the tables wrote for it.
    std::size_t start = i;
    while (start > settled && !is_ascii_space(in[start - 1])) --start;
    for (std::size_t j = start; j < i;) {
      if (in[j] < 0x80) {
        --o;
        ++j;
      } else {
        o -= table[(static_cast<char32_t>(in[j] & 0x1F) << 6) | (in[j + 1] & 0x3F)].size;
        j += 2;
      }
    }
    std::size_t end = i;
    while (end < n && !is_ascii_space(in[end])) ++end;
    scratch.clear();
    append_icu<false>(text.substr(start, end - start), scratch);
    // Keep room for the rest at the same worst case.
    const std::size_t need = o + scratch.size() + (n - end) + (n - end) / 2 + 8;
    if (need > out.size()) out.resize(need);
    std::memcpy(out.data() + o, scratch.data(), scratch.size());
    o += scratch.size();
    i = end;
    settled = end;
  }
  out.resize(o);
}

std::string to_lower(std::string_view text) {
  std::string out;
  append_lower(text, out);
  return out;
}

std::string to_upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_upper(text, out);
  return out;
}

}  // namespace tarnwick::intent
