/*
 * Writes the chat types as compact JSON, appending to one string. Each to_json writes its members
 * through member(), which appends a fixed prefix (brace or comma, key, colon) and hands the value
 * to an overloaded put. put sends scalars to the json writers, walks vectors and variants, and
 * sends any other type back to its to_json, so nested records recurse. A record's first member
 * carries the opening brace and is never optional; the closing brace is pushed last.
 */
#include "api_types/write.hpp"

#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "json/writer.hpp"

namespace tarnwick::api_types {

namespace {

using json::write_string;

// Every enumerator has a case; the trailing return only covers a value outside them, such as a
// Role cast from 7, which goes out as "user".
constexpr std::string_view role_text(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
    case Role::Developer: return "developer";
  }
  return "user";
}

// Each value type's writing, so that every member is one line below.
void put(std::string& out, const std::string& s) { write_string(out, s); }
void put(std::string& out, float v) { json::write_f32(out, v); }
// Widened to the 64-bit writer; a 32-bit count fits without loss.
void put(std::string& out, std::uint32_t v) { json::write_u64(out, v); }
void put(std::string& out, bool v) { json::write_bool(out, v); }
void put(std::string& out, const json::Value& v) { v.write(out); }
// An absent content never gets here alone: its message leaves the member out.
void put(std::string& out, MessageContent::Null) { out += "null"; }
void put(std::string& out, MessageContent::Absent) { out += "null"; }

// The catch-all for record types such as ToolCall or StreamOptions, which send their members back
// through put.
template <typename T>
void put(std::string& out, const T& v) {
  to_json(out, v);
}

// Elements are joined by commas with no spaces; an empty vector gives [].
template <typename T>
void put(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    put(out, items[i]);
  }
  out.push_back(']');
}

// The untagged variants are written in the one form that they hold.
template <typename... Ts>
void put(std::string& out, const std::variant<Ts...>& v) {
  std::visit([&out](const auto& held) { put(out, held); }, v);
}

// `prefix` is the opening brace or the comma, then the key with its quotes
// and the colon: the keys are fixed ASCII names that need no escapes.
template <typename T>
void member(std::string& out, std::string_view prefix, const T& v) {
  out += prefix;
  put(out, v);
}

// Absent optionals are left out, key and all.
template <typename T>
void member(std::string& out, std::string_view prefix, const std::optional<T>& v) {
  if (v) member(out, prefix, *v);
}

}  // namespace

void to_json(std::string& out, Role role) { write_string(out, role_text(role)); }

void to_json(std::string& out, const ImageUrl& v) {
  member(out, "{\"url\":", v.url);
  member(out, ",\"detail\":", v.detail);
  out.push_back('}');
}

// The held alternative chooses the "type" tag, which is written before the payload key.
void to_json(std::string& out, const ContentPart& v) {
  if (const auto* text = std::get_if<ContentPart::Text>(&v.value)) {
    member(out, "{\"type\":\"text\",\"text\":", text->text);
  } else {
    member(out, "{\"type\":\"image_url\",\"image_url\":", std::get<ImageUrl>(v.value));
  }
  out.push_back('}');
}

void to_json(std::string& out, const MessageContent& v) { put(out, v.value); }

void to_json(std::string& out, const ToolCallFunction& v) {
  member(out, "{\"name\":", v.name);
  member(out, ",\"arguments\":", v.arguments);
  out.push_back('}');
}

void to_json(std::string& out, const ToolCall& v) {
  member(out, "{\"id\":", v.id);
  member(out, ",\"type\":", v.type);
  member(out, ",\"function\":", v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ChatMessage& v) {
  member(out, "{\"role\":", v.role);
  // Only Absent drops the key; Null still writes "content":null, so a message keeps the form it
  // came in.
  if (!std::holds_alternative<MessageContent::Absent>(v.content.value)) member(out, ",\"content\":", v.content);
  member(out, ",\"name\":", v.name);
  member(out, ",\"tool_call_id\":", v.tool_call_id);
  member(out, ",\"tool_calls\":", v.tool_calls);
  out.push_back('}');
}

void to_json(std::string& out, const ToolFunction& v) {
  member(out, "{\"name\":", v.name);
  member(out, ",\"description\":", v.description);
  member(out, ",\"parameters\":", v.parameters);
  out.push_back('}');
}

void to_json(std::string& out, const Tool& v) {
  member(out, "{\"type\":", v.type);
  member(out, ",\"function\":", v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoiceFunction& v) {
  member(out, "{\"name\":", v.name);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoiceObject& v) {
  member(out, "{\"type\":", v.type);
  member(out, ",\"function\":", v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoice& v) { put(out, v.value); }

void to_json(std::string& out, const StreamOptions& v) {
  member(out, "{\"include_usage\":", v.include_usage);
  out.push_back('}');
}

void to_json(std::string& out, const ChatCompletionRequest& v) {
  member(out, "{\"model\":", v.model);
  member(out, ",\"messages\":", v.messages);
  member(out, ",\"temperature\":", v.temperature);
  member(out, ",\"top_p\":", v.top_p);
  member(out, ",\"max_tokens\":", v.max_tokens);
  member(out, ",\"stream\":", v.stream);
  member(out, ",\"stream_options\":", v.stream_options);
  member(out, ",\"tools\":", v.tools);
  member(out, ",\"tool_choice\":", v.tool_choice);
  member(out, ",\"stop\":", v.stop);
  out.push_back('}');
}

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  // Most of a request is message text; this saves the early regrowths.
  std::size_t hint = 64;
  for (const auto& m : request.messages) {
    // Each text content adds its length plus 32 for its message's keys; part lists, null and
    // absent add nothing. E.g. texts of 100 and 20 bytes give 64 + 132 + 52 = 248.
    if (const auto* text = std::get_if<MessageContent::Text>(&m.content.value)) hint += text->size() + 32;
  }
  // Only a starting capacity; the string still grows past it if needed.
  out.reserve(hint);
  to_json(out, request);
  return out;
}

}  // namespace tarnwick::api_types
