// Chat messages for tests and benchmarks, spelled as briefly as a case table needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

// What today's clients send after a tool call: a developer prompt, the
// assistant's call with "content": null, the tool's result, an assistant
// message without content, a tool without description and a plain stop
// string. Written in the proxy's own form, so it goes on byte for byte;
// `after_messages` stands between the messages and the tools.
inline std::string tool_round_trip_body(std::string_view model, std::string_view question,
                                        std::string_view after_messages = "") {
  return fmt::format(
      R"({{"model":"{}","messages":[{{"role":"developer","content":"be brief"}},{{"role":"user","content":"{}"}},)"
      R"({{"role":"assistant","content":null,"tool_calls":[{{"id":"c1","type":"function",)"
      R"("function":{{"name":"ls","arguments":"{{}}"}}}}]}},{{"role":"tool","content":"a.txt","tool_call_id":"c1"}},)"
      R"({{"role":"assistant","tool_calls":[]}}]{},"tools":[{{"type":"function","function":{{"name":"ls"}}}}],"stop":"END"}})",
      model, question, after_messages);
}

}  // namespace tarnwick::support
