#include "server/fast_routing.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api_types/helpers.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "log/log.hpp"
#include "server/context.hpp"
#include "server/log_target.hpp"

namespace tarnwick::server {

namespace {

// Fast routing's verdict on a conversation, when its conditions hold: the
// keyword classification and the conversation fitted into the local context.
struct FastRoute {
  intent::IntentClassification classification;
  std::vector<api_types::ChatMessage> fitted;
  // Some non-system message fits; without one the local server would get
  // the system (or developer) prompt alone and the user's question would be lost.
  bool kept_conversation = false;
};

// None when the intent is not a fast-local one or its confidence is too low.
std::optional<FastRoute> fast_route(const config::Config& config, const std::vector<api_types::ChatMessage>& messages) {
  const auto& fast_intents = config.routing.fast_local_intents;
  if (fast_intents.empty()) return std::nullopt;
  FastRoute route;
  route.classification = intent::classify_fast(messages);
  // NaN on either side fails the comparison, so it never routes locally.
  if (!intent::intent_in_list(fast_intents, route.classification.intent) ||
      !(route.classification.confidence >= config.routing.confidence_threshold))
    return std::nullopt;
  route.fitted = fit_context(messages, local_context_limit(config.llm.max_context));
  route.kept_conversation = std::any_of(route.fitted.begin(), route.fitted.end(),
                                        [](const api_types::ChatMessage& m) { return !api_types::acts_as_system(m.role); });
  return route;
}

}  // namespace

bool routes_to_local(const config::Config& config, api_types::ChatCompletionRequest& request, Answer answer) {
  if (request.model == config.llm.model) return true;
  auto route = fast_route(config, request.messages);
  if (!route) return false;
  const auto& c = route->classification;
  const bool streamed = answer == Answer::Streamed;
  if (!route->kept_conversation) {
    // The request goes on as it came.
    if (streamed) {
      log::info(kTarget,
                "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to remote",
                c.intent, c.confidence, request.messages.size());
    } else {
      log::info(kTarget,
                "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
                c.intent, c.confidence, request.messages.size());
    }
    return false;
  }
  if (streamed) {
    log::info(kTarget, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", c.intent, c.confidence,
              route->fitted.size(), request.messages.size());
  } else {
    log::info(kTarget, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", c.intent,
              c.confidence, route->fitted.size(), request.messages.size());
  }
  request.messages = std::move(route->fitted);
  request.model = config.llm.model;
  return true;
}

}  // namespace tarnwick::server
