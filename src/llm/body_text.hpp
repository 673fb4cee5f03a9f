// The text of an answer body, as error records and messages show it: decoded
// by the charset its content type names (UTF-8 when none or when the label is
// unknown), a byte-order mark overriding the label, and every malformed
// sequence replaced by U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::llm {

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// The "charset" parameter of a content type, unquoted; none when absent.
std::optional<std::string> charset_parameter(std::string_view content_type);

// UTF-8 with each maximal ill-formed subpart replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarnwick::llm
