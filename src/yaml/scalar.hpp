// The plain-scalar forms of the YAML core schema that the readers recognise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::yaml {

struct Integer {
  bool negative = false;
  std::uint64_t magnitude = 0;
  std::string wide;  // the decimal digits when the magnitude does not fit 64 bits (magnitude is then 0)
  bool operator==(const Integer&) const = default;

  // The decimal value with its sign: "-12", "18446744073709551616".
  std::string decimal() const;
};

// "", "~", "null", "Null", "NULL".
bool is_null_text(std::string_view text);
// true or false in any letter case.
std::optional<bool> parse_core_bool(std::string_view text);
// Decimal, 0x hex, 0o octal or 0b binary, with an optional sign, of any size;
// none for a hex, octal or binary number beyond 64 bits with thousands of digits.
std::optional<Integer> parse_integer(std::string_view text);
// A decimal number (optional sign, fraction and exponent) or .inf / .nan forms.
std::optional<double> parse_float(std::string_view text);
// The same forms, rounded once to the nearest single-precision value (going
// through double first can land on a tie and round the wrong way).
std::optional<float> parse_float32(std::string_view text);

}  // namespace tarnwick::yaml
