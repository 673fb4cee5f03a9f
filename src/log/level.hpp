// Severity of a log record, ordered from the most to the least severe.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarnwick::log {

// The numeric value grows with verbosity, so "shown up to level L" is a <= test.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Upper-case name as written in records: "ERROR", "WARN", ...
std::string_view level_name(Level level);

}  // namespace tarnwick::log
