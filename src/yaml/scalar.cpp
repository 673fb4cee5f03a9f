/*
 * Recognises the core schema's plain scalar forms. parse_integer gathers digits in 64 bits and,
 * past that, keeps the value as decimal text, converting other bases through to_decimal. A float
 * is first matched against the grammar by float_form and only then converted by strtod or strtof,
 * which share one template.
 */
#include "yaml/scalar.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "text/ascii.hpp"

namespace tarnwick::yaml {

namespace {

using text::iequals;

// Above every base, so that a non-digit fails the test against the base.
int digit_value(char c) {
  const int v = text::hex_value(c);
  // A negative value from hex_value becomes 99, which fails the test against any base.
  return v < 0 ? 99 : v;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool is_null_text(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<bool> parse_core_bool(std::string_view text) {
  if (iequals(text, "true")) return true;
  if (iequals(text, "false")) return false;
  return std::nullopt;
}

namespace {

// Longest hex, octal or binary digit run beyond 64 bits that is still turned
// into decimal digits; the conversion is quadratic in the length.
constexpr std::size_t kMaxWideDigits = 4096;

// The decimal digits of a number given in another base.
std::string to_decimal(std::string_view digits, int base) {
  // Multiply-and-add over limbs of 10^9: "ff" in base 16 gives 15, then 15 × 16 + 15 = 255. Each
  // limb stays below 10^9, so limb × base + carry stays far inside 64 bits.
  constexpr std::uint64_t kLimb = 1'000'000'000;
  std::vector<std::uint64_t> limbs{0};  // base 10^9, least significant first
  for (char c : digits) {
    auto carry = static_cast<std::uint64_t>(digit_value(c));
    for (auto& limb : limbs) {
      std::uint64_t v = limb * static_cast<std::uint64_t>(base) + carry;
      limb = v % kLimb;
      carry = v / kLimb;
    }
    if (carry) limbs.push_back(carry);
  }
  std::string out = std::to_string(limbs.back());
  // Every limb below the top one is padded to nine digits: limbs {5, 1} give "1000000005".
  for (auto it = limbs.rbegin() + 1; it != limbs.rend(); ++it) {
    std::string part = std::to_string(*it);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace

std::string Integer::decimal() const {
  std::string out = negative ? "-" : "";
  return out + (wide.empty() ? std::to_string(magnitude) : wide);
}

std::optional<Integer> parse_integer(std::string_view text) {
  Integer out;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    out.negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one digit after it. "-0x10" takes the sign first and gives -16, while
  // "010" stays decimal 10.
  if (text.size() > 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x': base = 16; break;
      case 'o': base = 8; break;
      case 'b': base = 2; break;
      default: break;
    }
    if (base != 10) text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool overflow = false;
  for (char c : text) {
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    auto v = static_cast<std::uint64_t>(d);
    // Tests magnitude × base + v ≤ max without overflowing. For "18446744073709551616" the last
    // digit meets magnitude 1844674407370955161, which is above (max − 6) / 10 =
    // 1844674407370955160. Digits after the overflow are still checked against the base but not
    // added.
    if (overflow || out.magnitude > (max - v) / static_cast<std::uint64_t>(base)) {
      overflow = true;
      continue;
    }
    out.magnitude = out.magnitude * static_cast<std::uint64_t>(base) + v;
  }
  if (overflow) {
    out.magnitude = 0;
    if (base == 10) {
      // Leading zeros are dropped; an overflow means some digit is nonzero, so the search finds
      // one.
      out.wide = std::string(text.substr(text.find_first_not_of('0')));
    } else {
      if (text.size() > kMaxWideDigits) return std::nullopt;
      out.wide = to_decimal(text, base);
    }
  }
  // "-0" loses its sign and compares equal to "0".
  if (out.magnitude == 0 && out.wide.empty()) out.negative = false;
  return out;
}

namespace {

enum class FloatForm { Invalid, Infinity, NegativeInfinity, NaN, Decimal };

FloatForm float_form(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return negative ? FloatForm::NegativeInfinity : FloatForm::Infinity;
  if (body == ".nan" || body == ".NaN" || body == ".NAN")
    return text.size() == body.size() ? FloatForm::NaN : FloatForm::Invalid;  // NaN has no sign
  // digits [. digits*] | . digits, then an optional exponent
  std::string_view mantissa = body.substr(0, body.find_first_of("eE"));
  std::string_view exponent = body.substr(mantissa.size());
  auto dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);
  // Either side of the dot may be empty but not both: ".5" and "5." pass, "." fails, and "inf"
  // without its dot fails because its whole part is not digits.
  if (whole.empty() && fraction.empty()) return FloatForm::Invalid;
  if (!whole.empty() && !all_digits(whole)) return FloatForm::Invalid;
  if (!fraction.empty() && !all_digits(fraction)) return FloatForm::Invalid;
  if (!exponent.empty()) {
    exponent.remove_prefix(1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
    // The exponent needs digits after its optional sign, so "1e" and "1e+" fail.
    if (!all_digits(exponent)) return FloatForm::Invalid;
  }
  return FloatForm::Decimal;
}

// The grammar is checked first; strto* gives the nearest value and saturates to inf or 0.
template <class T>
std::optional<T> parse_floating(std::string_view text, T (*convert)(const char*, char**)) {
  switch (float_form(text)) {
    case FloatForm::Invalid: return std::nullopt;
    case FloatForm::Infinity: return std::numeric_limits<T>::infinity();
    case FloatForm::NegativeInfinity: return -std::numeric_limits<T>::infinity();
    case FloatForm::NaN: return std::numeric_limits<T>::quiet_NaN();
    case FloatForm::Decimal: break;
  }
  // The view is not null-terminated, so strto* reads a copy.
  std::string copy(text);
  return convert(copy.c_str(), nullptr);
}

}  // namespace

std::optional<double> parse_float(std::string_view text) { return parse_floating<double>(text, std::strtod); }

std::optional<float> parse_float32(std::string_view text) { return parse_floating<float>(text, std::strtof); }

}  // namespace tarnwick::yaml
