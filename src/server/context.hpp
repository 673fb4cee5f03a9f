// Fitting a conversation into the local model's context before fast routing
// hands it to the local LLM server. Pure functions over message lists.
#pragma once

#include <cstdint>
#include <vector>

#include "api_types/types.hpp"

namespace tarnwick::server {

// Three quarters of the local context in tokens, remainder dropped, computed
// so that no max-context value can overflow: (m / 4) * 3 + (m % 4) * 3 / 4.
constexpr std::uint64_t local_context_limit(std::uint64_t max_context) {
  return (max_context / 4) * 3 + (max_context % 4) * 3 / 4;
}

// Copies of the system messages, in the order they stand.
std::vector<api_types::ChatMessage> collect_system_messages(const std::vector<api_types::ChatMessage>& messages);

// Every system message, then the newest stretch of the other messages that
// fits 4 * limit bytes (less the system texts; each message costs its text
// bytes + 200), cut so that it begins with a user message.
std::vector<api_types::ChatMessage> fit_context(const std::vector<api_types::ChatMessage>& messages,
                                                std::uint64_t limit);

}  // namespace tarnwick::server
