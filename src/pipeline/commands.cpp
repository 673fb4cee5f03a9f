/*
 * Turns the latest user message into a short list of workspace commands. maybe_plan_commands
 * checks the tool setting and the classified intent before calling plan_workspace_commands. That
 * function lower-cases the message once and then runs substring tests on it; the helpers handle
 * both plain text and part lists. Every command it plans has no working directory and needs no
 * confirmation.
 */
#include "pipeline/commands.hpp"

#include <initializer_list>
#include <string_view>
#include <variant>

#include "intent/case_map.hpp"

namespace tarnwick::pipeline {

namespace {

api_types::MessageContent lowered(const api_types::MessageContent& content) {
  if (const auto* text = std::get_if<api_types::MessageContent::Text>(&content.value))
    return {intent::to_lower(*text)};
  if (const auto* parts = std::get_if<api_types::MessageContent::Parts>(&content.value))
    return {intent::lowercase_content_parts(*parts)};
  // Content that is neither text nor parts comes back unchanged.
  return content;  // null or absent: no text to lower

}

bool contains_any(const api_types::MessageContent& content, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (intent::content_contains(content, needle)) return true;
  return false;
}

// No working directory means the workspace root; the command needs no confirmation.
PlannedCommand command(std::string program, std::vector<std::string> args) {
  return {std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<PlannedCommand> maybe_plan_commands(const config::ToolExecutionConfig& tools,
                                                const intent::IntentClassification& classification,
                                                std::span<const api_types::ChatMessage> messages) {
  // A NaN confidence fails the comparison and plans nothing.
  const bool gate = classification.intent == intent::Intent::SHELL ||
                    (classification.intent == intent::Intent::SIMPLE_CODE && classification.confidence > 0.8f);
  // Example: SIMPLE_CODE at exactly 0.8 fails the strict test, while 0.81 plans when tools are
  // enabled; with tools disabled nothing is planned whatever the intent.
  if (!tools.enabled || !gate) return {};
  return plan_workspace_commands(messages);
}

std::vector<PlannedCommand> plan_workspace_commands(std::span<const api_types::ChatMessage> messages) {
  const api_types::ChatMessage* user = intent::last_user_message(messages);
  // Without a user message there is nothing to plan from.
  if (user == nullptr) return {};
  // Lowered once here, so the all-lower-case needles below match any capitalisation in the user's
  // words.
  const api_types::MessageContent content = lowered(user->content);

  std::vector<PlannedCommand> plan;
  // Example: "Show me the src and test folders" plans only "ls -la src", and a listing word with
  // neither folder name plans no listing.
  if (contains_any(content, {"list", "show", "what's in"})) {
    // "src" wins over "test" when both appear.
    if (intent::content_contains(content, "src"))
      plan.push_back(command("ls", {"-la", "src"}));
    else if (intent::content_contains(content, "test"))
      plan.push_back(command("ls", {"-la", "tests"}));
  }
  // A substring test, so "files" and even "profile" satisfy "file"; "how many files in tests?"
  // plans only the find.
  if (contains_any(content, {"count", "how many"}) && intent::content_contains(content, "file"))
    plan.push_back(command("find", {".", "-type", "f"}));
  return plan;
}

}  // namespace tarnwick::pipeline
