#include "intent/classifier.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "api_types/helpers.hpp"
#include "log/log.hpp"

namespace tarnwick::intent {
namespace {

constexpr std::string_view kTarget = "tarnwick::intent";

IntentClassification no_user_message() {
  return {Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt};
}

bool content_empty(const api_types::MessageContent& content) {
  if (const auto* text = std::get_if<api_types::MessageContent::Text>(&content.value)) return text->empty();
  return std::get<api_types::MessageContent::Parts>(content.value).empty();
}

}  // namespace

std::expected<IntentClassifier, error::AppError> IntentClassifier::create(asio::any_io_executor executor,
                                                                          config::LlmConfig llm,
                                                                          config::RoutingConfig routing) {
  auto client = llm::LlmClient::create(std::move(executor), std::move(llm));
  if (!client) return std::unexpected(std::move(client.error()));
  return IntentClassifier(std::move(*client), std::move(routing));
}

RoutingDecision IntentClassifier::decide_route(const IntentClassification& classification) const {
  const Intent intent = classification.intent;
  if (intent_in_list(routing_.local_only_intents, intent)) {
    log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", intent);
    return RoutingDecision::LOCAL_ONLY;
  }
  if (intent_in_list(routing_.remote_only_intents, intent)) {
    log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", intent);
    return RoutingDecision::REMOTE_ONLY;
  }
  const bool to_remote = routing_.uncertain_fallback_to_remote;
  // A comparison with NaN is false, so NaN on either side is low confidence.
  if (!(classification.confidence >= routing_.confidence_threshold)) {
    if (to_remote) {
      TW_LOG(log::Level::Debug, kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)",
             intent, format_confidence(classification.confidence));
      return RoutingDecision::REMOTE_ONLY;
    }
    TW_LOG(log::Level::Debug, kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
           format_confidence(classification.confidence));
    return RoutingDecision::LOCAL_THEN_REMOTE;
  }
  switch (intent) {
    case Intent::SHELL:
    case Intent::META:
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", intent);
      return RoutingDecision::LOCAL_ONLY;
    case Intent::SIMPLE_CODE:
    case Intent::DEBUG:
    case Intent::REVIEW:
    case Intent::VISION:
      log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", intent);
      return RoutingDecision::LOCAL_THEN_REMOTE;
    case Intent::ARCHITECTURE:
    case Intent::EXPLORATION:
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY", intent);
      return RoutingDecision::REMOTE_ONLY;
    case Intent::UNKNOWN:
      break;
  }
  if (to_remote) {
    log::debug(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
    return RoutingDecision::REMOTE_ONLY;
  }
  log::debug(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
  return RoutingDecision::LOCAL_THEN_REMOTE;
}

asio::awaitable<std::expected<IntentClassification, error::AppError>> IntentClassifier::classify_with_llm(
    std::span<const api_types::ChatMessage> messages) const {
  const api_types::ChatMessage* message = last_user_message(messages);
  if (message == nullptr || content_empty(message->content)) co_return no_user_message();

  std::vector<api_types::ChatMessage> request(1);
  request[0].role = api_types::Role::User;
  request[0].content.value = fmt::format("{}\n\nUser request:\n{}", INTENT_CLASSIFIER_PROMPT,
                                         api_types::text(message->content));
  auto response = co_await llm_.complete(std::move(request), std::nullopt,
                                         std::string(JSON_ONLY_SYSTEM_PROMPT));
  if (!response) co_return std::unexpected(std::move(response.error()));

  const std::string answer =
      response->choices.empty() ? std::string() : api_types::text(response->choices.front().message.content);
  co_return parse_llm_classification(answer);
}

}  // namespace tarnwick::intent
