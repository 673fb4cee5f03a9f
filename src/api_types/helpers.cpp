/*
 * Small stateless helpers over the chat types. They flatten message content to text, test roles
 * and content, make named deep copies, and join an error with all of its causes into one line.
 */
#include "api_types/helpers.hpp"

namespace tarnwick::api_types {

std::string text(const MessageContent& content) {
  // A plain string content is returned as it is. A content that is neither a string nor a parts
  // list (null or absent) yields the empty string.
  if (const auto* s = std::get_if<MessageContent::Text>(&content.value)) return *s;
  const auto* parts = std::get_if<MessageContent::Parts>(&content.value);
  if (parts == nullptr) return {};
  std::string out;
  // first places the line feed only between collected texts. For example, parts [text "a", image,
  // text "b"] give "a\nb", and a list without text parts gives "".
  bool first = true;
  for (const auto& part : *parts) {
    const auto* t = std::get_if<ContentPart::Text>(&part.value);
    if (t == nullptr) continue;
    if (!first) out.push_back('\n');
    first = false;
    out += t->text;
  }
  return out;
}

// An empty string content still counts as content here.
bool has_no_content(const MessageContent& content) {
  return std::holds_alternative<MessageContent::Null>(content.value) ||
         std::holds_alternative<MessageContent::Absent>(content.value);
}

bool acts_as_system(Role role) { return role == Role::System || role == Role::Developer; }

std::vector<std::string> collect_text_parts(const std::vector<ContentPart>& parts) {
  std::vector<std::string> texts;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<ContentPart::Text>(&part.value)) texts.push_back(t->text);
  }
  return texts;
}

// The types own all they hold, so their copies are deep already; these give
// the copies a name at the places that make them.
ChatMessage clone(const ChatMessage& message) { return message; }

Tool clone(const Tool& tool) { return tool; }

std::vector<ContentPart> clone_content_parts(const std::vector<ContentPart>& parts) { return parts; }

std::vector<ToolCall> clone_tool_calls(const std::vector<ToolCall>& calls) { return calls; }

std::string format_error_chain(const error::ErrorChain& error) {
  std::string text = error.display();
  // Walks cause() until it returns null, adding a separator and the display text for each cause.
  // An error with two causes gives three texts and two separators.
  for (const error::ErrorChain* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    text += " \xe2\x86\x92 ";
    text += cause->display();
  }
  return text;
}

}  // namespace tarnwick::api_types
