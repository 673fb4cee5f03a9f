// Small pure helpers on the chat types: the plain text of a content, deep
// copies of messages and their lists, and the one-line text of an error with
// its whole cause chain.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "api_types/types.hpp"
#include "error/chain.hpp"

namespace tarnwick::api_types {

// The plain text of a content: the string itself, or the texts of the text
// parts joined by "\n" (image parts add neither text nor line feed); empty
// for a null or absent content.
std::string text(const MessageContent& content);

// A null or absent content: no text, and nothing to rewrite.
bool has_no_content(const MessageContent& content);

// System and developer messages: the ones that set the conversation's rules,
// which context fitting keeps whole and counts apart.
bool acts_as_system(Role role);

// Copies of the texts of the text parts, in order.
std::vector<std::string> collect_text_parts(const std::vector<ContentPart>& parts);

// Deep copies. Absent optionals stay absent, empty lists stay empty lists.
ChatMessage clone(const ChatMessage& message);
Tool clone(const Tool& tool);
std::vector<ContentPart> clone_content_parts(const std::vector<ContentPart>& parts);
std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls);

// The error's display text, then " → " and the display text of each cause in
// turn: "A → B → C". For log records; clients see only the first element.
std::string format_error_chain(const error::ErrorChain& error);

}  // namespace tarnwick::api_types

// The display form of a content is its text.
template <>
struct fmt::formatter<tarnwick::api_types::MessageContent> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tarnwick::api_types::MessageContent& content, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(tarnwick::api_types::text(content), ctx);
  }
};
