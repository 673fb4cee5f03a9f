/*
 * Turns a language model's free-text answer into an IntentClassification. extract_json_text cuts
 * the JSON out of a fenced block or a brace span, json::parse_value reads it, and the recognised
 * members are copied onto a default record. Unreadable JSON becomes an intent error. A value that
 * is not an object, or members of another type, leave the defaults in place. Confidence numbers of
 * any JSON number kind are narrowed to float without an undefined conversion.
 */
#include "intent/classifier.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/reader.hpp"

namespace tarnwick::intent {
namespace {

// Unicode White_Space at both ends. Code points are read from windows of
// at most four bytes, so the text's length never meets ICU's int32 lengths.
std::string_view trim_white_space(std::string_view s) {
  // Each pass decodes one code point from the front; an invalid or truncated sequence gives a
  // negative c and stops trimming, as does any code point that is not white space.
  while (!s.empty()) {
    const std::string_view window = s.substr(0, 4);
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(window.data(), i, static_cast<int32_t>(window.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s.remove_prefix(static_cast<std::size_t>(i));
  }
  while (!s.empty()) {
    const std::string_view window = s.substr(s.size() - std::min<std::size_t>(s.size(), 4));
    auto i = static_cast<int32_t>(window.size());
    UChar32 c;
    // U8_PREV moves i back to the first byte of the window's last code point, so window.size() - i
    // is that code point's byte count, e.g. 2 for U+00A0.
    U8_PREV(window.data(), 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    s.remove_suffix(window.size() - static_cast<std::size_t>(i));
  }
  return s;
}

constexpr std::string_view kFence = "```";
constexpr std::string_view kOpeningFence = "```json";

std::string_view extract_json_text(std::string_view answer) {
  constexpr auto npos = std::string_view::npos;
  // With a ```json fence, the text runs from the first '[' after the fence (or the first '{' when
  // there is no '[') up to the next fence, or to the end when none follows.
  if (const std::size_t fence = answer.find(kOpeningFence); fence != npos) {
    const std::string_view part = answer.substr(fence);
    std::size_t bracket = part.find('[');
    if (bracket == npos) bracket = part.find('{');
    if (bracket != npos) {
      const std::string_view from = part.substr(bracket);
      return from.substr(0, from.find(kFence));
    }
  }
  // Without a usable fence, the span from the first '{' to the last '}' is tried, then first '['
  // to last ']'; Sure: {"intent":"SHELL"} ok gives {"intent":"SHELL"}.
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
  // Finite values between the largest float and kOverflow become the largest float, those from
  // kOverflow on become infinity, sign kept; NaN and infinities take the plain cast.
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    const float big = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

std::optional<double> number_of(const json::Value& value) {
  // Integers above 2^53 may be rounded when converted to double.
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
    // A generic value has no fields of ours: the reader's text without its path.
    return std::unexpected(error::AppError::intent(
        fmt::format("Failed to parse intent classification: {}", value.error().text_without_path())));
  }
  // These defaults stay for any member that is absent or of another type; {"intent":7} still
  // yields UNKNOWN with confidence 0.
  IntentClassification result{Intent::UNKNOWN, 0.0f, "No reasoning provided", std::nullopt};
  const json::Value::Object* object = value->if_object();
  // Valid JSON that is not an object, such as a list picked by the extraction, is not an error: it
  // yields the default record.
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
