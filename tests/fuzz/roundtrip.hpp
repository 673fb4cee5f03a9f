// The property the fuzz target checks: whatever the chat readers accept
// writes back as JSON that reads again to an equal value (non-finite floats
// aside, which go out as null), and that value's own writing is stable.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

// What went wrong, or nothing when the bytes were rejected or round-tripped.
std::optional<std::string> request_roundtrip_fault(std::string_view bytes);
std::optional<std::string> response_roundtrip_fault(std::string_view bytes);

// Whether the readers accept the bytes at all; for the seeds of the corpus.
bool request_accepted(std::string_view bytes);
bool response_accepted(std::string_view bytes);

}  // namespace tarnwick::fuzz
