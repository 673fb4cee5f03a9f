/*
 * Classifies the latest user message by asking the LLM client. create builds that client and keeps
 * the routing settings. classify_with_llm wraps the message text in the classifier prompt and
 * hands the model's answer text to parse_llm_classification. decide_route applies the kept routing
 * settings to any classification.
 */
#include "intent/classifier.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_types/helpers.hpp"

namespace tarnwick::intent {
namespace {

// Confidence is 0.0 here, while the keyword classifier's own no-message result carries 0.3.
IntentClassification no_user_message() {
  return {Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt};
}

// Content counts only as a non-empty text or a non-empty part list; a part list holding no text
// parts still passes.
bool content_empty(const api_types::MessageContent& content) {
  if (const auto* text = std::get_if<api_types::MessageContent::Text>(&content.value)) return text->empty();
  if (const auto* parts = std::get_if<api_types::MessageContent::Parts>(&content.value)) return parts->empty();
  return true;  // null or absent
}

}  // namespace

std::expected<IntentClassifier, error::AppError> IntentClassifier::create(runtime::Workers workers,
                                                                          config::LlmConfig llm,
                                                                          config::RoutingConfig routing) {
  auto client = llm::LlmClient::create(std::move(workers), std::move(llm));
  if (!client) return std::unexpected(std::move(client.error()));
  return IntentClassifier(std::move(*client), std::move(routing));
}

RoutingDecision IntentClassifier::decide_route(const IntentClassification& classification) const {
  return intent::decide_route(routing_, classification);
}

asio::awaitable<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const api_types::ChatMessage> messages) const {
  const api_types::ChatMessage* message = last_user_message(messages);
  // No LLM request is made in either case.
  if (message == nullptr || content_empty(message->content)) co_return no_user_message();

  // The request is one fresh user message holding the prompt and the text; earlier messages in the
  // chat are not sent.
  std::vector<api_types::ChatMessage> request(1);
  request[0].role = api_types::Role::User;
  request[0].content.value = fmt::format("{}\n\nUser request:\n{}", INTENT_CLASSIFIER_PROMPT,
                                         api_types::text(message->content));
  auto response = co_await llm_.complete(std::move(request), std::nullopt,
                                         std::string(JSON_ONLY_SYSTEM_PROMPT));
  if (!response) co_return std::unexpected(std::move(response.error()));

  // An answer without choices becomes an empty string and goes to the parser like any other text.
  const std::string answer =
      response->choices.empty() ? std::string() : api_types::text(response->choices.front().message.content);
  co_return parse_llm_classification(answer);
}

}  // namespace tarnwick::intent
