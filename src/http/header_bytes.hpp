// Which bytes a header field may hold, for every side of the proxy that reads
// or writes one: the server's request and answer heads, the client's
// requests and the headers the chat layer passes on.
#pragma once

#include <algorithm>
#include <string_view>

namespace tarnwick::http {

// A token character: what a field name is made of.
constexpr bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Optional whitespace around a value and in chunk lines: space or tab.
constexpr bool is_ows(char c) { return c == ' ' || c == '\t'; }

// One or more token characters.
constexpr bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// A byte a received field value may hold: no control character but tab;
// bytes past 0x7F pass.
constexpr bool is_field_value_byte(unsigned char c) { return !((c < 0x20 && c != '\t') || c == 0x7f); }

// A value of tab and printable ASCII only.
constexpr bool is_plain_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// A value that cannot end its line or cut it short on the wire: no CR, LF or NUL.
constexpr bool is_unbroken_value(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A name of visible ASCII other than the colon that would end it.
constexpr bool is_visible_name(std::string_view name) {
  return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b >= 0x7f || c == ':';
  });
}

}  // namespace tarnwick::http
