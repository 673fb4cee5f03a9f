/*
 * Turns answer-body bytes into UTF-8 text for display. decode_body_text looks for a byte-order
 * mark first, then asks charset_parameter for the content type's charset, lowercases it and looks
 * it up in the labels table. UTF-8, UTF-16 and Windows-1252 are decoded here; any other label goes
 * to iconv, under the table's replacement name when it has one and as given otherwise. Every path
 * is lossy, so bad input yields U+FFFD instead of an error, and iconv's output is checked again as
 * UTF-8.
 */
#include "llm/body_text.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <iconv.h>

namespace tarnwick::llm {

namespace {

// The UTF-8 bytes of U+FFFD, appended once for each unit or sequence that cannot be decoded.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

using text::append_utf8;
using text::ascii_lower;

// The characters trimmed around parameter names and values; vertical tab is not among them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Reads 16-bit units in the given byte order; a lead surrogate is held until the next unit shows
// whether it is paired, and each unpaired surrogate costs one U+FFFD.
std::string utf16_lossy(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<std::uint16_t> lead;
  std::size_t i = 0;
  // Stops before a final odd byte, which leaves i at size - 1 for the check after the loop.
  for (; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<std::uint8_t>(bytes[i]);
    auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    auto unit = static_cast<std::uint16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
    if (lead) {
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: little-endian bytes 3D D8 00 DE give lead 0xD83D and trail 0xDE00, so 0x10000 +
        // (0x3D << 10) + 0x200 = 0x1F600.
        append_utf8(out, 0x10000 + ((std::uint32_t{*lead} - 0xD800) << 10) + (unit - 0xDC00));
        lead.reset();
        continue;
      }
      // A lead without its trail is one error; the unit is read afresh.
      out += replacement;
      lead.reset();
    }
    // Reached for a fresh unit and for the unit right after a broken lead, so that unit can itself
    // start a new pair.
    if (unit >= 0xD800 && unit <= 0xDBFF)
      lead = unit;
    else if (unit >= 0xDC00 && unit <= 0xDFFF)
      out += replacement;
    else
      append_utf8(out, unit);
  }
  // A lead cut off by the end and an odd trailing byte together still give only one U+FFFD.
  if (lead || i < bytes.size()) out += replacement;
  return out;
}

// 0x80 to 0x9F; the rest of the single-byte range is Latin-1. The five
// unassigned bytes stand for the C1 controls of the same number.
constexpr std::array<std::uint16_t, 32> windows_1252_high{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    // Bytes below 0x80 and from 0xA0 up are the same code point; 0x80..0x9F are looked up at b -
    // 0x80.
    append_utf8(out, b >= 0x80 && b < 0xA0 ? windows_1252_high[b - 0x80] : b);
  }
  return out;
}

// Any other charset through iconv; an undecodable byte becomes U+FFFD and
// decoding resumes after it. False when iconv does not know the label.
bool iconv_lossy(std::string_view bytes, const std::string& charset, std::string& out) {
  // iconv_open returns (iconv_t)-1 for an unknown conversion, and false then lets the caller fall
  // back to UTF-8.
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // iconv's signature takes a non-const input pointer, hence the cast.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::array<char, 4096> buffer;
  for (;;) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    // With no input left the call passes null input, which asks iconv to write out any pending
    // shift state.
    std::size_t r = ::iconv(cd, in_left > 0 ? &in : nullptr, &in_left, &o, &o_left);
    // errno is saved at once, before the append below can change it.
    int err = errno;
    // Output is kept even when the call failed, so text converted before a bad byte is not lost.
    out.append(buffer.data(), static_cast<std::size_t>(o - buffer.data()));
    if (r != static_cast<std::size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    // E2BIG only means the buffer is full; the loop runs again with an empty buffer from the same
    // input position.
    if (err == E2BIG) continue;
    out += replacement;
    // EILSEQ: the single offending byte is skipped and conversion resumes on the next one.
    if (err == EILSEQ && in_left > 0) {
      ++in;
      --in_left;
      continue;
    }
    break;  // EINVAL: the input ends inside a sequence
  }
  ::iconv_close(cd);
  return true;
}

// Other means the bytes go through iconv.
enum class Decoder { Utf8, Utf16Le, Utf16Be, Windows1252, Other };

struct Label {
  std::string_view name;
  Decoder decoder;
  // Set only on Other entries; it is the name iconv is given in place of the label.
  std::string_view iconv_name = {};
};

// Labels whose meaning on the web differs from iconv's reading of the same
// name; everything else goes to iconv as given.
constexpr std::array<Label, 49> labels{{
    {"utf-8", Decoder::Utf8},
    {"utf8", Decoder::Utf8},
    {"unicode-1-1-utf-8", Decoder::Utf8},
    {"unicode11utf8", Decoder::Utf8},
    {"unicode20utf8", Decoder::Utf8},
    {"x-unicode20utf8", Decoder::Utf8},
    {"utf-16", Decoder::Utf16Le},
    {"utf-16le", Decoder::Utf16Le},
    {"ucs-2", Decoder::Utf16Le},
    {"unicode", Decoder::Utf16Le},
    {"csunicode", Decoder::Utf16Le},
    {"iso-10646-ucs-2", Decoder::Utf16Le},
    {"unicodefeff", Decoder::Utf16Le},
    {"utf-16be", Decoder::Utf16Be},
    {"unicodefffe", Decoder::Utf16Be},
    {"ascii", Decoder::Windows1252},
    {"us-ascii", Decoder::Windows1252},
    {"ansi_x3.4-1968", Decoder::Windows1252},
    {"iso-8859-1", Decoder::Windows1252},
    {"iso8859-1", Decoder::Windows1252},
    {"iso88591", Decoder::Windows1252},
    {"iso_8859-1", Decoder::Windows1252},
    {"iso_8859-1:1987", Decoder::Windows1252},
    {"latin1", Decoder::Windows1252},
    {"l1", Decoder::Windows1252},
    {"cp819", Decoder::Windows1252},
    {"ibm819", Decoder::Windows1252},
    {"iso-ir-100", Decoder::Windows1252},
    {"csisolatin1", Decoder::Windows1252},
    {"cp1252", Decoder::Windows1252},
    {"windows-1252", Decoder::Windows1252},
    {"x-cp1252", Decoder::Windows1252},
    {"gb2312", Decoder::Other, "GB18030"},
    {"gbk", Decoder::Other, "GB18030"},
    {"x-gbk", Decoder::Other, "GB18030"},
    {"chinese", Decoder::Other, "GB18030"},
    {"csgb2312", Decoder::Other, "GB18030"},
    {"shift_jis", Decoder::Other, "CP932"},
    {"shift-jis", Decoder::Other, "CP932"},
    {"sjis", Decoder::Other, "CP932"},
    {"ms_kanji", Decoder::Other, "CP932"},
    {"windows-31j", Decoder::Other, "CP932"},
    {"x-sjis", Decoder::Other, "CP932"},
    {"csshiftjis", Decoder::Other, "CP932"},
    {"euc-kr", Decoder::Other, "CP949"},
    {"big5", Decoder::Other, "BIG5-HKSCS"},
    {"iso-8859-9", Decoder::Other, "CP1254"},
    {"latin5", Decoder::Other, "CP1254"},
    {"tis-620", Decoder::Other, "CP874"},
}};

// Only plain names reach iconv, so a label cannot carry iconv's "//" options.
bool plain_label(std::string_view label) {
  // Checked on the lowercased label, so the only characters allowed are 1 to 64 of lower-case
  // letters, digits and - _ . :, and no "/" can appear.
  return !label.empty() && label.size() <= 64 && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
  });
}

}  // namespace

// Copies each well-formed stretch in one append; the loop advances by seq.size, so the size
// utf8_sequence reports for an invalid sequence decides how many bytes one U+FFFD covers.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t run = 0;  // start of the pending well-formed stretch
  std::size_t i = 0;
  while (i < s.size()) {
    const text::Utf8Sequence seq = text::utf8_sequence(s, i);
    if (!seq.valid) {
      out.append(s.substr(run, i - run));
      out += replacement;
      run = i + seq.size;
    }
    i += seq.size;
  }
  out.append(s.substr(run));
  return out;
}

// Tries each parameter after a ';' in turn and returns the first whose name is "charset" in any
// letter case; e.g. `text/html; Charset="utf-8"` gives utf-8.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  std::size_t semicolon = content_type.find(';');
  while (semicolon != std::string_view::npos) {
    std::string_view rest = content_type.substr(semicolon + 1);
    std::size_t eq = rest.find('=');
    std::size_t next = rest.find(';');
    // Requiring '=' before the next ';' keeps a parameter without a value from borrowing the next
    // parameter's '='.
    if (eq != std::string_view::npos && eq < next) {
      std::string_view name = trim(rest.substr(0, eq));
      std::string_view value = rest.substr(eq + 1);
      if (name.size() == 7 && std::equal(name.begin(), name.end(), "charset", [](char a, char b) {
            return ascii_lower(a) == b;
          })) {
        value = trim(value);
        // A quoted value runs to the closing quote or the end and may contain ';'; an unquoted one
        // stops at the next ';', so `charset = latin1 ; x=y` gives "latin1".
        if (value.starts_with('"')) {
          value.remove_prefix(1);
          value = value.substr(0, value.find('"'));
        } else {
          value = trim(value.substr(0, value.find(';')));
        }
        return std::string(value);
      }
    }
    // next is counted from rest, so it is shifted back into content_type; for "a;b;c" the second
    // ';' is at 1 + 1 + 1 = 3.
    semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  // A byte-order mark wins over any label and is stripped before decoding.
  if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return utf16_lossy(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return utf16_lossy(bytes.substr(2), true);

  std::optional<std::string> charset = content_type ? charset_parameter(*content_type) : std::nullopt;
  // Neither a content type nor a charset parameter means UTF-8.
  if (!charset) return utf8_lossy(bytes);
  // Trimmed again because a quoted value keeps the blanks inside its quotes; only ASCII letters
  // are lowered.
  std::string label(trim(*charset));
  std::transform(label.begin(), label.end(), label.begin(), ascii_lower);

  // Exact match against the table, whose names are all lower case.
  auto known = std::find_if(labels.begin(), labels.end(), [&](const Label& l) { return l.name == label; });
  Decoder decoder = known == labels.end() ? Decoder::Other : known->decoder;
  switch (decoder) {
    case Decoder::Utf8:
      return utf8_lossy(bytes);
    case Decoder::Utf16Le:
      return utf16_lossy(bytes, false);
    case Decoder::Utf16Be:
      return utf16_lossy(bytes, true);
    case Decoder::Windows1252:
      return windows_1252(bytes);
    case Decoder::Other:
      break;
  }
  // Table entries use their replacement name, e.g. "gbk" becomes GB18030; any other label reaches
  // iconv lowercased.
  std::string name = known != labels.end() ? std::string(known->iconv_name) : label;
  std::string out;
  // iconv writes code points past U+10FFFF as UTF-8 too (UCS-4 input), so
  // its output is checked like any other bytes.
  if (plain_label(label) && iconv_lossy(bytes, name, out)) return text::is_valid_utf8(out) ? out : utf8_lossy(out);
  return utf8_lossy(bytes);  // a charset nobody knows
}

}  // namespace tarnwick::llm
