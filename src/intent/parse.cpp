#include "intent/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"

namespace tarnwick::intent {
namespace {

// Unicode White_Space, as a code point.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed one-to-three-byte sequence (all white
// space fits in three), else a value that is no white space.
char32_t decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() == 1 && b(0) < 0x80) return b(0);
  if (s.size() == 2 && (b(0) & 0xE0) == 0xC0) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  if (s.size() == 3 && (b(0) & 0xF0) == 0xE0) {
    return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  }
  return 0xFFFFFFFF;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = std::min(sequence_length(static_cast<unsigned char>(s.front())), s.size());
    if (!is_white_space(decode(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode(s.substr(start)))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

constexpr std::string_view kFence = "```";
constexpr std::string_view kOpeningFence = "```json";

std::string_view extract_json_text(std::string_view answer) {
  constexpr auto npos = std::string_view::npos;
  if (const std::size_t fence = answer.find(kOpeningFence); fence != npos) {
    const std::string_view part = answer.substr(fence);
    std::size_t bracket = part.find('[');
    if (bracket == npos) bracket = part.find('{');
    if (bracket != npos) {
      const std::string_view from = part.substr(bracket);
      return from.substr(0, from.find(kFence));
    }
  }
  for (const auto& [open, close] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    const std::size_t first = answer.find(open);
    const std::size_t last = answer.rfind(close);
    if (first != npos && last != npos && last > first) return answer.substr(first, last - first + 1);
  }
  return trim_white_space(answer);
}

// Round to nearest like the hardware does, without the undefined cast of
// a double beyond the float range.
float narrow(double d) {
  constexpr double kMax = std::numeric_limits<float>::max();
  // Half an ulp above the largest float: from there on the value rounds
  // to infinity.
  constexpr double kOverflow = kMax + 0x1p103;
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float big = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

std::optional<double> number_of(const json::Value& value) {
  if (const auto* i = value.if_int64()) return static_cast<double>(*i);
  if (const auto* u = value.if_uint64()) return static_cast<double>(*u);
  if (const auto* d = value.if_double()) return *d;
  return std::nullopt;
}

const std::string* string_member(const json::Value::Object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : it->second.if_string();
}

}  // namespace

std::expected<IntentClassification, error::AppError> parse_llm_classification(std::string_view answer) {
  auto value = json::parse_value(extract_json_text(answer));
  if (!value) {
    return std::unexpected(
        error::AppError::intent(fmt::format("Failed to parse intent classification: {}", value.error().text())));
  }
  IntentClassification result{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
  const json::Value::Object* object = value->if_object();
  if (object == nullptr) return result;

  if (const std::string* name = string_member(*object, "intent")) result.intent = intent_from_name(*name);
  if (const auto it = object->find(std::string_view("confidence")); it != object->end()) {
    if (const auto number = number_of(it->second)) result.confidence = narrow(*number);
  }
  if (const std::string* reasoning = string_member(*object, "reasoning")) result.reasoning = *reasoning;
  if (const std::string* sub = string_member(*object, "sub_intent")) result.sub_intent = *sub;
  return result;
}

}  // namespace tarnwick::intent
