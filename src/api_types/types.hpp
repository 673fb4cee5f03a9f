// The chat-completions wire types: the request a client sends, its messages,
// tools and variants, and the answer of the local LLM server. Plain values
// that own their strings and lists; fields in wire order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnwick::api_types {

// Developer is what newer clients send in place of system for reasoning
// models; the routing treats it as a system message (acts_as_system).
enum class Role : std::uint8_t { System = 0, User = 1, Assistant = 2, Tool = 3, Developer = 4 };

struct ImageUrl {
  std::string url;
  std::optional<std::string> detail;

  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// One element of a content list, told apart in JSON by "type".
struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The "image_url" part holds one ImageUrl.
  using ImageUrl = ::tarnwick::api_types::ImageUrl;

  std::variant<Text, ImageUrl> value;

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// A message's content: a plain string or a list of parts. An assistant
// message that calls tools may carry "content": null or no "content" at all;
// both have no text and go out again in the form they came in.
struct MessageContent {
  using Text = std::string;
  using Parts = std::vector<ContentPart>;
  struct Null {
    friend bool operator==(Null, Null) = default;
  };
  struct Absent {
    friend bool operator==(Absent, Absent) = default;
  };

  std::variant<Text, Parts, Null, Absent> value;

  friend bool operator==(const MessageContent&, const MessageContent&) = default;
};

struct ToolCallFunction {
  std::string name;
  std::string arguments;  // the arguments JSON as text, never parsed

  friend bool operator==(const ToolCallFunction&, const ToolCallFunction&) = default;
};

struct ToolCall {
  std::string id;
  std::string type;
  ToolCallFunction function;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  Role role = Role::User;
  MessageContent content;
  std::optional<std::string> name;
  std::optional<std::string> tool_call_id;
  std::optional<std::vector<ToolCall>> tool_calls;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolFunction {
  std::string name;
  std::optional<std::string> description;
  // Free-form, carried whole; a null given is a value, not an absence.
  std::optional<json::Value> parameters;

  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct Tool {
  std::string type;
  ToolFunction function;

  friend bool operator==(const Tool&, const Tool&) = default;
};

struct ToolChoiceFunction {
  std::string name;

  friend bool operator==(const ToolChoiceFunction&, const ToolChoiceFunction&) = default;
};

struct ToolChoiceObject {
  std::string type;
  ToolChoiceFunction function;

  friend bool operator==(const ToolChoiceObject&, const ToolChoiceObject&) = default;
};

// A request's tool choice: a mode string (any text) or an object naming a function.
struct ToolChoice {
  using Mode = std::string;
  using Object = ToolChoiceObject;

  std::variant<Mode, Object> value;

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// Stop sequences: one string or a list of them, kept in the form they came in.
using Stop = std::variant<std::string, std::vector<std::string>>;

struct StreamOptions {
  bool include_usage = false;

  friend bool operator==(const StreamOptions&, const StreamOptions&) = default;
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<Stop> stop;

  // Reads a whole request body; nothing after the top-level value is looked at.
  static std::expected<ChatCompletionRequest, json::JsonReadError> from_json(std::string_view body);

  friend bool operator==(const ChatCompletionRequest&, const ChatCompletionRequest&) = default;
};

struct Usage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

struct ChatCompletionChoice {
  std::uint32_t index = 0;
  ChatMessage message;
  std::string finish_reason;

  friend bool operator==(const ChatCompletionChoice&, const ChatCompletionChoice&) = default;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  std::uint64_t created = 0;
  std::string model;
  std::vector<ChatCompletionChoice> choices;
  Usage usage;

  // Reads a whole answer body; only whitespace may follow the value.
  static std::expected<ChatCompletionResponse, json::JsonReadError> from_json(std::string_view body);

  friend bool operator==(const ChatCompletionResponse&, const ChatCompletionResponse&) = default;
};

}  // namespace tarnwick::api_types
