// Where a classified request goes: answered here, preprocessed and sent
// upstream, or sent upstream directly.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/config.hpp"
#include "intent/intent.hpp"

namespace tarnwick::intent {

enum class RoutingDecision : std::uint8_t {
  LOCAL_ONLY = 0,
  LOCAL_THEN_REMOTE = 1,
  REMOTE_ONLY = 2,
};

// "local_only", "local_then_remote", "remote_only".
std::string_view routing_decision_name(RoutingDecision decision);

// Whether an entry equals the intent's display name with ASCII letters
// folded; nothing is trimmed, so " SHELL" matches nothing.
bool intent_in_list(std::span<const std::string> list, Intent intent);

// The route of a classification under a routing section; writes one DEBUG
// record naming the rule that fired. IntentClassifier::decide_route applies
// it to the classifier's copy of the section.
RoutingDecision decide_route(const config::RoutingConfig& routing, const IntentClassification& classification);

// The shortest decimal that reads back as the same float, never with an
// exponent: "0.75", "1", "0", "NaN", "340282350000000000000000000000000000000".
std::string format_confidence(float confidence);

}  // namespace tarnwick::intent

template <>
struct fmt::formatter<tarnwick::intent::RoutingDecision> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(tarnwick::intent::RoutingDecision decision, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::intent::routing_decision_name(decision),
                                                    ctx);
  }
};
