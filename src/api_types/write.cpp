#include "api_types/write.hpp"

#include <string_view>
#include <type_traits>

#include "json/writer.hpp"

namespace tarnwick::api_types {

namespace {

using json::write_string;

constexpr std::string_view role_text(Role role) {
  switch (role) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  return "user";
}

template <typename T>
void list_to_json(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    if constexpr (std::is_same_v<T, std::string>) {
      write_string(out, items[i]);
    } else {
      to_json(out, items[i]);
    }
  }
  out.push_back(']');
}

}  // namespace

void to_json(std::string& out, Role role) { write_string(out, role_text(role)); }

void to_json(std::string& out, const ImageUrl& v) {
  out += "{\"url\":";
  write_string(out, v.url);
  if (v.detail) {
    out += ",\"detail\":";
    write_string(out, *v.detail);
  }
  out.push_back('}');
}

void to_json(std::string& out, const ContentPart& v) {
  if (const auto* text = std::get_if<ContentPart::Text>(&v.value)) {
    out += "{\"type\":\"text\",\"text\":";
    write_string(out, text->text);
  } else {
    out += "{\"type\":\"image_url\",\"image_url\":";
    to_json(out, std::get<ImageUrl>(v.value));
  }
  out.push_back('}');
}

void to_json(std::string& out, const MessageContent& v) {
  if (const auto* text = std::get_if<MessageContent::Text>(&v.value)) {
    write_string(out, *text);
  } else {
    list_to_json(out, std::get<MessageContent::Parts>(v.value));
  }
}

void to_json(std::string& out, const ToolCallFunction& v) {
  out += "{\"name\":";
  write_string(out, v.name);
  out += ",\"arguments\":";
  write_string(out, v.arguments);
  out.push_back('}');
}

void to_json(std::string& out, const ToolCall& v) {
  out += "{\"id\":";
  write_string(out, v.id);
  out += ",\"type\":";
  write_string(out, v.type);
  out += ",\"function\":";
  to_json(out, v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ChatMessage& v) {
  out += "{\"role\":";
  to_json(out, v.role);
  out += ",\"content\":";
  to_json(out, v.content);
  if (v.name) {
    out += ",\"name\":";
    write_string(out, *v.name);
  }
  if (v.tool_call_id) {
    out += ",\"tool_call_id\":";
    write_string(out, *v.tool_call_id);
  }
  if (v.tool_calls) {
    out += ",\"tool_calls\":";
    list_to_json(out, *v.tool_calls);
  }
  out.push_back('}');
}

void to_json(std::string& out, const ToolFunction& v) {
  out += "{\"name\":";
  write_string(out, v.name);
  out += ",\"description\":";
  write_string(out, v.description);
  out += ",\"parameters\":";
  v.parameters.write(out);
  out.push_back('}');
}

void to_json(std::string& out, const Tool& v) {
  out += "{\"type\":";
  write_string(out, v.type);
  out += ",\"function\":";
  to_json(out, v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoiceFunction& v) {
  out += "{\"name\":";
  write_string(out, v.name);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoiceObject& v) {
  out += "{\"type\":";
  write_string(out, v.type);
  out += ",\"function\":";
  to_json(out, v.function);
  out.push_back('}');
}

void to_json(std::string& out, const ToolChoice& v) {
  if (const auto* mode = std::get_if<ToolChoice::Mode>(&v.value)) {
    write_string(out, *mode);
  } else {
    to_json(out, std::get<ToolChoice::Object>(v.value));
  }
}

void to_json(std::string& out, const StreamOptions& v) {
  out += v.include_usage ? "{\"include_usage\":true}" : "{\"include_usage\":false}";
}

void to_json(std::string& out, const ChatCompletionRequest& v) {
  out += "{\"model\":";
  write_string(out, v.model);
  out += ",\"messages\":";
  list_to_json(out, v.messages);
  if (v.temperature) {
    out += ",\"temperature\":";
    json::write_f32(out, *v.temperature);
  }
  if (v.top_p) {
    out += ",\"top_p\":";
    json::write_f32(out, *v.top_p);
  }
  if (v.max_tokens) {
    out += ",\"max_tokens\":";
    json::write_u64(out, *v.max_tokens);
  }
  if (v.stream) {
    out += ",\"stream\":";
    json::write_bool(out, *v.stream);
  }
  if (v.stream_options) {
    out += ",\"stream_options\":";
    to_json(out, *v.stream_options);
  }
  if (v.tools) {
    out += ",\"tools\":";
    list_to_json(out, *v.tools);
  }
  if (v.tool_choice) {
    out += ",\"tool_choice\":";
    to_json(out, *v.tool_choice);
  }
  if (v.stop) {
    out += ",\"stop\":";
    list_to_json(out, *v.stop);
  }
  out.push_back('}');
}

std::string to_json(const ChatCompletionRequest& request) {
  std::string out;
  // Most of a request is message text; this saves the early regrowths.
  std::size_t hint = 64;
  for (const auto& m : request.messages) {
    if (const auto* text = std::get_if<MessageContent::Text>(&m.content.value)) hint += text->size() + 32;
  }
  out.reserve(hint);
  to_json(out, request);
  return out;
}

}  // namespace tarnwick::api_types
