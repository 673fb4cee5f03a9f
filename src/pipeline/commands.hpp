// Workspace command planning for requests answered here: a fixed rule set
// over the latest user message. Plans are data only; nothing runs them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api_types/types.hpp"
#include "config/config.hpp"
#include "intent/intent.hpp"

namespace tarnwick::pipeline {

struct PlannedCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> working_dir;  // none: the workspace root
  bool needs_confirmation = false;

  friend bool operator==(const PlannedCommand&, const PlannedCommand&) = default;
};

// Plans only when tool execution is enabled and the intent is SHELL, or
// SIMPLE_CODE with a confidence above 0.8.
std::vector<PlannedCommand> maybe_plan_commands(const config::ToolExecutionConfig& tools,
                                                const intent::IntentClassification& classification,
                                                std::span<const api_types::ChatMessage> messages);

// At most a listing ("ls -la src" or "ls -la tests") followed by a count
// ("find . -type f"), by substring tests on the lower-cased latest user message.
std::vector<PlannedCommand> plan_workspace_commands(std::span<const api_types::ChatMessage> messages);

}  // namespace tarnwick::pipeline
