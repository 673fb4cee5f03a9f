// Typed reading of the chat wire types from a json::Reader: object and array
// forms of every record, duplicate and missing fields, null as absent for
// optionals, the role forms and the two untagged variants. Each returns
// false at the first fault, which the reader then holds.
#pragma once

#include "api_types/types.hpp"
#include "json/reader.hpp"

namespace tarnwick::api_types {

bool read(json::Reader& r, Role& out);
bool read(json::Reader& r, MessageContent& out);
bool read(json::Reader& r, ToolChoice& out);
bool read(json::Reader& r, ToolCallFunction& out);
bool read(json::Reader& r, ToolCall& out);
bool read(json::Reader& r, ChatMessage& out);
bool read(json::Reader& r, ToolFunction& out);
bool read(json::Reader& r, Tool& out);
bool read(json::Reader& r, Stop& out);
bool read(json::Reader& r, StreamOptions& out);
bool read(json::Reader& r, ChatCompletionRequest& out);
bool read(json::Reader& r, Usage& out);
bool read(json::Reader& r, ChatCompletionChoice& out);
bool read(json::Reader& r, ChatCompletionResponse& out);

}  // namespace tarnwick::api_types
