// The property the fuzz target checks: whatever the chat readers accept
// writes back as JSON that reads again to an equal value, and writing that
// value once more gives the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

// What went wrong, or nothing when the bytes were rejected or round-tripped.
std::optional<std::string> request_roundtrip_fault(std::string_view bytes);
std::optional<std::string> response_roundtrip_fault(std::string_view bytes);

}  // namespace tarnwick::fuzz
