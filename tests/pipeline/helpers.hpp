// Builders of chat messages and readable failure output for the pipeline tests.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/types.hpp"
#include "pipeline/commands.hpp"
#include "support/chat_messages.hpp"

namespace tarnwick::pipeline {

inline void PrintTo(const PlannedCommand& command, std::ostream* os) {
  *os << command.program;
  for (const auto& arg : command.args) *os << ' ' << arg;
}

namespace test {

// Table cases print as their name; a test file brings this in with
// `using test::PrintTo;` in the namespace of its cases.
template <typename Case>
  requires requires(const Case& c) {
    { c.name } -> std::convertible_to<const char*>;
  }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

using support::message;
using support::user;

inline api_types::MessageContent parts(std::vector<api_types::ContentPart> list) { return {std::move(list)}; }

inline api_types::ContentPart text_part(std::string text) {
  return {api_types::ContentPart::Text{std::move(text)}};
}

inline api_types::ContentPart image_part(std::string url) { return {api_types::ImageUrl{std::move(url), "high"}}; }

// "line 1", "line 2", ... each followed by `ending`.
inline std::string numbered_lines(int count, std::string_view ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + std::string(ending);
  return text;
}

}  // namespace test
}  // namespace tarnwick::pipeline
