// Which chat requests the local LLM server answers: those that name
// `llm.model`, and those fast routing takes by their keyword intent with the
// conversation fitted into the local context. Decided here for streamed and
// whole answers alike.
#pragma once

#include <cstdint>

#include "api_types/types.hpp"
#include "config/config.hpp"

namespace tarnwick::server {

// The records differ between the two kinds of answer.
enum class Answer : std::uint8_t { Whole, Streamed };

// True when the request goes to the local LLM server. When fast routing
// takes it, its messages become the fitted ones and its model `llm.model`;
// either outcome of fast routing is recorded.
bool routes_to_local(const config::Config& config, api_types::ChatCompletionRequest& request, Answer answer);

}  // namespace tarnwick::server
