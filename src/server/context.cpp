/*
 * Trims a conversation to a byte budget derived from a token limit. System messages are always
 * kept, in their order, followed by the newest other messages that fit, oldest first. fit_context
 * takes the system copies from collect_system_messages and subtracts their text from the budget.
 * It then walks the rest from newest to oldest, charging each message its text plus a fixed
 * overhead, and drops kept messages until one has the user role.
 */
#include "server/context.hpp"

#include <algorithm>
#include <limits>

#include "api_types/helpers.hpp"
#include "server/stats.hpp"

namespace tarnwick::server {

namespace {

using api_types::ChatMessage;
using api_types::Role;

// Charged on top of each non-system message's text, so even an empty message uses budget.
constexpr std::uint64_t kMessageOverhead = 200;

std::uint64_t text_bytes(const ChatMessage& message) { return api_types::text(message.content).size(); }

// 4 * limit, stuck at the largest value instead of wrapping.
std::uint64_t byte_budget(std::uint64_t limit) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return limit > max / 4 ? max : limit * 4;
}

}  // namespace

std::vector<ChatMessage> collect_system_messages(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> system;
  for (const auto& m : messages)
    if (api_types::acts_as_system(m.role)) system.push_back(api_types::clone(m));
  return system;
}

std::vector<ChatMessage> fit_context(const std::vector<ChatMessage>& messages, std::uint64_t limit) {
  std::vector<ChatMessage> fitted = collect_system_messages(messages);
  std::uint64_t system_bytes = 0;
  for (const auto& m : fitted) system_bytes = saturating_add(system_bytes, text_bytes(m));
  const std::uint64_t all = byte_budget(limit);
  // If the system texts alone exceed 4 * limit, no budget remains, and every other message
  // overflows because each costs at least 200.
  const std::uint64_t budget = system_bytes > all ? 0 : all - system_bytes;

  // Newest first; the walk stops at the first message that overflows.
  std::vector<const ChatMessage*> kept;
  std::uint64_t total = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (api_types::acts_as_system(it->role)) continue;
    total = saturating_add(total, saturating_add(text_bytes(*it), kMessageOverhead));
    // Example with budget 1000 and texts of 300, 100 and 500 bytes, newest first: 500, then 800,
    // then 1500, which breaks. Older messages are dropped even if they would fit.
    if (total > budget) break;
    kept.push_back(&*it);
  }
  std::reverse(kept.begin(), kept.end());

  // If no kept message is a user message, this finds nothing and only the system messages are
  // returned.
  auto first_user = std::find_if(kept.begin(), kept.end(), [](const ChatMessage* m) { return m->role == Role::User; });
  for (auto it = first_user; it != kept.end(); ++it) fitted.push_back(api_types::clone(**it));
  return fitted;
}

}  // namespace tarnwick::server
