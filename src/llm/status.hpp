// Status codes as the records and error texts show them: the code, a blank
// and its registered reason phrase ("503 Service Unavailable").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::llm {

// The registered phrase of a status code, or none for codes without one.
std::optional<std::string_view> reason_phrase(std::uint16_t code);

// "503 Service Unavailable"; "<unknown status code>" stands in for a missing phrase.
std::string status_text(std::uint16_t code);

}  // namespace tarnwick::llm
