/*
 * Fuzz property of intent parsing. Any bytes read as an intent name must yield an intent from
 * ALL_INTENTS. The same bytes are fed to parse_llm_classification twice: as raw answer text, and
 * as the first choice's text when they parse as a chat completion response. Each run must either
 * fail with an Intent-kind AppError or yield a listed intent whose name reads back as itself.
 * llm_answer_parsed only reports whether the raw bytes are accepted.
 */
#include <algorithm>
#include <string>

#include "api_types/helpers.hpp"
#include "api_types/types.hpp"
#include "fuzz/targets.hpp"
#include "intent/classifier.hpp"

namespace tarnwick::fuzz {

namespace {

using intent::Intent;

bool known(Intent i) { return std::find(intent::ALL_INTENTS.begin(), intent::ALL_INTENTS.end(), i) != intent::ALL_INTENTS.end(); }

Fault classification_fault(std::string_view answer) {
  auto parsed = intent::parse_llm_classification(answer);
  if (!parsed) {
    if (parsed.error().kind() != error::AppError::Kind::Intent) return "a failure that is not an intent error";
    return std::nullopt;
  }
  if (!known(parsed->intent)) return "an intent outside the list";
  const Intent named = parsed->intent;
  // UNKNOWN is exempt from the name round trip.
  if (named != Intent::UNKNOWN && intent::intent_from_name(intent::intent_name(named)) != named)
    return "the intent's name reads as another intent";
  return std::nullopt;
}

// What the classifier hands the parser of a chat answer: the first choice's text.
std::optional<std::string> answer_text(std::string_view body) {
  auto response = api_types::ChatCompletionResponse::from_json(body);
  if (!response) return std::nullopt;
  // A response with no choices still gives the parser an empty string, so that path is exercised
  // too.
  return response->choices.empty() ? std::string() : api_types::text(response->choices.front().message.content);
}

}  // namespace

Fault llm_answer_fault(std::string_view bytes) {
  if (!known(intent::intent_from_name(bytes))) return "a name read as an intent outside the list";
  if (auto fault = classification_fault(bytes)) return "as answer text: " + *fault;
  if (auto text = answer_text(bytes)) {
    if (auto fault = classification_fault(*text)) return "as chat answer: " + *fault;
  }
  return std::nullopt;
}

bool llm_answer_parsed(std::string_view bytes) { return intent::parse_llm_classification(bytes).has_value(); }

}  // namespace tarnwick::fuzz
