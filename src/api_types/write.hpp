// Compact JSON writing of the chat types: every request the proxy sends is
// written anew from these. Members go out in declaration order, absent
// optionals are left out (never null), and each type has its one form.
#pragma once

#include <string>

#include "api_types/types.hpp"

namespace tarnwick::api_types {

// Each appends the value's JSON text to out.
void to_json(std::string& out, Role role);
void to_json(std::string& out, const ImageUrl& v);
void to_json(std::string& out, const ContentPart& v);
void to_json(std::string& out, const MessageContent& v);
void to_json(std::string& out, const ToolCallFunction& v);
void to_json(std::string& out, const ToolCall& v);
void to_json(std::string& out, const ChatMessage& v);
void to_json(std::string& out, const ToolFunction& v);
void to_json(std::string& out, const Tool& v);
void to_json(std::string& out, const ToolChoiceFunction& v);
void to_json(std::string& out, const ToolChoiceObject& v);
void to_json(std::string& out, const ToolChoice& v);
void to_json(std::string& out, const StreamOptions& v);
void to_json(std::string& out, const ChatCompletionRequest& v);

// The whole request in a fresh buffer: the body of an outgoing request.
std::string to_json(const ChatCompletionRequest& request);

}  // namespace tarnwick::api_types
