// Full Unicode case mapping of UTF-8 text with the root locale: what the
// keyword tests and the intent-name matching compare on. ASCII text takes a
// fast path; everything else goes through ICU.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::intent {

// "ΟΔΟΣ" becomes "οδος" with a final sigma, "İ" becomes "i̇". Ill-formed
// UTF-8 bytes are copied unchanged.
std::string to_lower(std::string_view text);
// "ß" becomes "SS", "ı" becomes "I".
std::string to_upper(std::string_view text);

// Appends the lower-case mapping of text to out; for callers that reuse a
// buffer.
void append_lower(std::string_view text, std::string& out);

}  // namespace tarnwick::intent
