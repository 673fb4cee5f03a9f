#include "text/escape.hpp"

#include <fmt/format.h>

namespace tarnwick::text {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Second byte of the UTF-8 form of U+0080..U+009F (first byte 0xC2).
bool is_c1_control(unsigned char second) { return second >= 0x80 && second <= 0x9f; }

void append_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
  }
}

}  // namespace

void append_escaped_controls(std::string& out, std::string_view s) {
  std::size_t run = 0;  // start of the pending run of plain bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t width = 1;
    if (is_control(c)) {
      out.append(s.substr(run, i - run));
      append_control(out, c);
    } else if (c == 0xc2 && i + 1 < s.size() && is_c1_control(static_cast<unsigned char>(s[i + 1]))) {
      // U+0080..U+009F: some terminals take U+009B as the start of an escape sequence.
      out.append(s.substr(run, i - run));
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      width = 2;
    } else {
      continue;
    }
    i += width - 1;
    run = i + 1;
  }
  out.append(s.substr(run));
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += ch;
    } else if (is_control(c)) {
      append_control(out, c);
    } else if (c == 0xc2 && i + 1 < s.size() && is_c1_control(static_cast<unsigned char>(s[i + 1]))) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace tarnwick::text
