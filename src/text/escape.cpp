#include "text/escape.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace tarnwick::text {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// U+2028 and U+2029 end a line in some viewers; U+202A..U+202E and
// U+2066..U+2069 reorder the text that follows them.
bool is_line_or_direction_control(char32_t code) {
  return (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
}

// A character that is written escaped: its code point and its width in bytes.
struct Escaped {
  char32_t code = 0;
  std::size_t width = 0;  // 0: copied as it is
};

Escaped escaped_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (is_control(c)) return {c, 1};
  if (c != 0xc2 && c != 0xe2) return {};
  if (i + 1 >= s.size()) return {};
  const auto second = static_cast<unsigned char>(s[i + 1]);
  // U+0080..U+009F: some terminals take U+009B as the start of an escape sequence.
  if (c == 0xc2) return second >= 0x80 && second <= 0x9f ? Escaped{second, 2} : Escaped{};
  if (i + 2 >= s.size()) return {};
  const auto third = static_cast<unsigned char>(s[i + 2]);
  if (!is_continuation(second) || !is_continuation(third)) return {};
  const char32_t code = 0x2000 | ((second & 0x3fu) << 6) | (third & 0x3fu);
  return is_line_or_direction_control(code) ? Escaped{code, 3} : Escaped{};
}

void append_escape(std::string& out, char32_t code) {
  switch (code) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(code));
  }
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const Escaped e = escaped_at(s, i);
    if (e.width == 0) continue;
    out.append(s.substr(run, i - run));
    append_escape(out, e.code);
    i += e.width - 1;
    run = i + 1;
  }
  out.append(s.substr(run));
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (const Escaped e = escaped_at(s, i); e.width != 0) {
      append_escape(out, e.code);
      i += e.width - 1;
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnwick::text
