#include <climits>
#include <string>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "fuzz/targets.hpp"
#include "llm/body_text.hpp"

namespace tarnwick::fuzz {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buffer, n, c);
  out.append(buffer, static_cast<std::size_t>(n));
}

// ICU's reading of UTF-8 steps over each maximal ill-formed subpart at once.
std::string icu_utf8_lossy(std::string_view bytes) {
  std::string out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0)
      out += kReplacement;
    else
      append_utf8(out, c);
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Unpaired surrogates become U+FFFD; an odd last byte is one more error,
// unless a lead surrogate before it is already the error at the end.
std::string icu_utf16_lossy(std::string_view bytes, bool big_endian) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto b0 = static_cast<std::uint8_t>(bytes[i]);
    auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
    units.push_back(static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0));
  }
  std::string out;
  const auto length = static_cast<int32_t>(units.size());
  bool lead_at_end = false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    lead_at_end = i == length && U16_IS_LEAD(c);
    if (U_IS_SURROGATE(c))
      out += kReplacement;
    else
      append_utf8(out, c);
  }
  if (bytes.size() % 2 != 0 && !lead_at_end) out += kReplacement;
  return out;
}

bool utf8_label(std::string_view content_type) {
  auto charset = llm::charset_parameter(content_type);
  if (!charset) return true;
  std::string label;
  for (char c : *charset) label += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return label == "utf-8" || label == "utf8";
}

}  // namespace

// Input layout: byte 0 with its high bit set means no content type; else its
// low seven bits count the content-type bytes that follow; the rest is the body.
Fault charset_fault(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT32_MAX / 2) return std::nullopt;
  const auto head = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  std::optional<std::string_view> content_type;
  if ((head & 0x80) == 0) {
    content_type = bytes.substr(0, head & 0x7F);
    bytes.remove_prefix(content_type->size());
  }

  const std::string lossy = llm::utf8_lossy(bytes);
  if (lossy != icu_utf8_lossy(bytes)) return "UTF-8 replacement differs from ICU's";

  const std::string out = llm::decode_body_text(bytes, content_type);
  if (!valid_utf8(out)) return "decoded text is not UTF-8";
  if (bytes.starts_with("\xFF\xFE") && out != icu_utf16_lossy(bytes.substr(2), false))
    return "UTF-16LE decoding differs from ICU's";
  if (bytes.starts_with("\xFE\xFF") && out != icu_utf16_lossy(bytes.substr(2), true))
    return "UTF-16BE decoding differs from ICU's";
  if ((!content_type || utf8_label(*content_type)) && valid_utf8(bytes)) {
    const std::string_view text = bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
    if (out != text) return "valid UTF-8 under a UTF-8 label came out changed";
  }
  return std::nullopt;
}

}  // namespace tarnwick::fuzz
