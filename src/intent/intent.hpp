// The intent categories, the record both classifiers produce, and the
// keyword classifier that needs no server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api_types/types.hpp"

namespace tarnwick::intent {

// Member names are the display names, so they read the same in code and in
// log records.
enum class Intent : std::uint8_t {
  SHELL = 0,
  SIMPLE_CODE = 1,
  DEBUG = 2,
  ARCHITECTURE = 3,
  EXPLORATION = 4,
  REVIEW = 5,
  META = 6,
  VISION = 7,
  UNKNOWN = 8,
};

inline constexpr std::array<Intent, 9> ALL_INTENTS{
    Intent::SHELL,  Intent::SIMPLE_CODE, Intent::DEBUG, Intent::ARCHITECTURE, Intent::EXPLORATION,
    Intent::REVIEW, Intent::META,        Intent::VISION, Intent::UNKNOWN,
};

// "SHELL", "SIMPLE_CODE", ...: what records print and intent lists name.
std::string_view intent_name(Intent intent);

// The name after full Unicode upper-casing, untrimmed: "simple_code",
// "SimpleCode" and "ſhell" are known; "UNKNOWN", "" and " META" give UNKNOWN.
Intent intent_from_name(std::string_view name);

struct IntentClassification {
  Intent intent = Intent::UNKNOWN;
  float confidence = 0.0f;  // by convention 0..1; never clamped
  std::string reasoning;
  std::optional<std::string> sub_intent;  // only the LLM classifier fills it

  friend bool operator==(const IntentClassification&, const IntentClassification&) = default;
};

// One row of the keyword table: the first keyword found decides the row.
struct KeywordRule {
  Intent intent;
  float confidence;
  std::string_view reasoning;
  std::span<const std::string_view> keywords;
};

namespace keyword_lists {
// Trailing blanks are part of the keywords.
inline constexpr std::array<std::string_view, 15> shell{
    "list the", "show files", "ls ",   "dir ",     "find ",  "grep ",    "count files", "how many",
    "search for", "look for", "run ", "execute ", "build",  "compile",  "test"};
inline constexpr std::array<std::string_view, 6> meta{
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations"};
inline constexpr std::array<std::string_view, 11> simple_code{
    "fix ",      "error in",  "syntax",    "regex",     "how do i ", "what is the ",
    "what does", "help me ",  "one-liner", "shorten",   "simplify"};
inline constexpr std::array<std::string_view, 9> debug{
    "error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"};
inline constexpr std::array<std::string_view, 8> vision{
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"};
inline constexpr std::array<std::string_view, 8> review{
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"};
// "architecture" stands twice; the second never changes a result.
inline constexpr std::array<std::string_view, 10> architecture{
    "design",  "refactor", "architecture", "improve",   "restructure",
    "pattern", "architecture", "new feature", "implement", "plan "};
inline constexpr std::array<std::string_view, 8> exploration{
    "how does", "how does this work", "where is", "find where", "understand", "explain", "document",
    "show me the"};
}  // namespace keyword_lists

// Tested in this order; the row order is the only tie-break.
inline constexpr std::array<KeywordRule, 8> INTENT_KEYWORDS{{
    {Intent::SHELL, 0.8f, "Matched shell-related keywords", keyword_lists::shell},
    {Intent::META, 0.9f, "Matched meta-question keywords", keyword_lists::meta},
    {Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords", keyword_lists::simple_code},
    {Intent::DEBUG, 0.75f, "Matched debug/error keywords", keyword_lists::debug},
    {Intent::VISION, 0.8f, "Matched vision-related keywords", keyword_lists::vision},
    {Intent::REVIEW, 0.7f, "Matched review/analysis keywords", keyword_lists::review},
    {Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords", keyword_lists::architecture},
    {Intent::EXPLORATION, 0.7f, "Matched exploration/understanding keywords", keyword_lists::exploration},
}};

// The most recent message with the user role, or null.
const api_types::ChatMessage* last_user_message(std::span<const api_types::ChatMessage> messages);

// Keyword classification of the most recent user message, lower-cased. Pure:
// no I/O, no records; linear in the message size.
IntentClassification classify_fast(std::span<const api_types::ChatMessage> messages);

// Whether needle occurs in the content's text (text parts joined by "\n").
// Case-sensitive: lower-case the content first. An empty needle is found.
bool content_contains(const api_types::MessageContent& content, std::string_view needle);

// Same length and order; text parts lower-cased, image parts copied.
std::vector<api_types::ContentPart> lowercase_content_parts(const std::vector<api_types::ContentPart>& parts);

}  // namespace tarnwick::intent

template <>
struct fmt::formatter<tarnwick::intent::Intent> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(tarnwick::intent::Intent intent, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::intent::intent_name(intent), ctx);
  }
};
