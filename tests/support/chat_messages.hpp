// Chat messages for tests and benchmarks, spelled as briefly as a case table needs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api_types/types.hpp"

namespace tarnwick::support {

// A message's content from a text or from parts, so that both read as one argument.
struct Content {
  api_types::MessageContent value;

  Content(const char* text) : value{std::string(text)} {}
  Content(std::string text) : value{std::move(text)} {}
  Content(api_types::MessageContent::Parts parts) : value{std::move(parts)} {}
  Content(api_types::MessageContent content) : value(std::move(content)) {}
};

inline api_types::ChatMessage message(api_types::Role role, Content content,
                                      std::optional<std::string> name = std::nullopt,
                                      std::optional<std::string> tool_call_id = std::nullopt,
                                      std::optional<std::vector<api_types::ToolCall>> tool_calls = std::nullopt) {
  return {role, std::move(content.value), std::move(name), std::move(tool_call_id), std::move(tool_calls)};
}

inline api_types::ChatMessage user(std::string text) { return message(api_types::Role::User, std::move(text)); }

}  // namespace tarnwick::support
