// Escaping of outside text for log records and for the debug forms of error values.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::text {

// Appends s with every control character (below 0x20, 0x7F, and the UTF-8
// encoded U+0080..U+009F), the line and paragraph separators U+2028 and
// U+2029 and the direction controls U+202A..U+202E and U+2066..U+2069
// escaped as \n, \r, \t, \0 or \u{hex}; everything else is copied
// unchanged. Keeps a log record on one line, in the order it was written and
// free of terminal escape sequences.
void append_escaped_controls(std::string& out, std::string_view s);

// The debug form of a text: in double quotes, with \\ and \" escaped and
// control characters escaped as by append_escaped_controls.
std::string debug_quoted(std::string_view s);

}  // namespace tarnwick::text
