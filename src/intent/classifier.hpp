// IntentClassifier: asks the local LLM server for the intent of the latest
// user message and decides the route of a classification. Built once per
// pipeline and shared read-only by every request task.
#pragma once

#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "llm/client.hpp"
#include "runtime/workers.hpp"

namespace tarnwick::intent {

namespace asio = boost::asio;

inline constexpr std::string_view JSON_ONLY_SYSTEM_PROMPT =
    "You are a JSON-only response bot. Respond with valid JSON only, no markdown.";

inline constexpr std::string_view INTENT_CLASSIFIER_PROMPT =
    "You are an intent classifier for a code assistant.\n"
    "Classify the user's request into one of these categories:\n"
    "\n"
    "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)\n"
    "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes\n"
    "- DEBUG: Error log analysis, stack trace investigation, debugging help\n"
    "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design\n"
    "- EXPLORATION: \"How does this work?\", \"Find where X is defined\", understanding codebases\n"
    "- REVIEW: Code review, security audit, performance analysis\n"
    "- META: Questions about the AI itself, conversation management\n"
    "- VISION: User references an image, screenshot, or diagram\n"
    "\n"
    "Respond with a JSON object:\n"
    "{\"intent\": \"CATEGORY\", \"confidence\": 0.0-1.0, \"reasoning\": \"brief explanation\", "
    "\"sub_intent\": optional}\n"
    "\n"
    "Only output the JSON, nothing else.";

class IntentClassifier {
 public:
  // Builds the classifier's own LlmClient on `executor`; fails only when that
  // client cannot be built.
  static std::expected<IntentClassifier, error::AppError> create(runtime::Workers workers,
                                                                 config::LlmConfig llm,
                                                                 config::RoutingConfig routing);

  // The route of a classification; writes one DEBUG record naming the rule.
  RoutingDecision decide_route(const IntentClassification& classification) const;

  // Asks the local LLM server; its failures come back unchanged, an answer
  // without JSON as AppError::Intent. No user message means no request.
  // `messages` must stay alive until the call completes.
  asio::awaitable<std::expected<IntentClassification, error::AppError>> classify_with_llm(
      std::span<const api_types::ChatMessage> messages) const;

  const llm::LlmClient& llm() const { return llm_; }
  const config::RoutingConfig& routing() const { return routing_; }

 private:
  IntentClassifier(llm::LlmClient llm, config::RoutingConfig routing)
      : llm_(std::move(llm)), routing_(std::move(routing)) {}

  llm::LlmClient llm_;
  config::RoutingConfig routing_;
};

// Reads the model's answer text: a ```json fence, else the outermost object,
// else the outermost array, else the trimmed text, as one JSON value. Keys
// of the wrong type take their defaults.
std::expected<IntentClassification, error::AppError> parse_llm_classification(std::string_view answer);

}  // namespace tarnwick::intent
