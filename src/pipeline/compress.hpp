// Context compression: user messages cut to a line limit and, unless they
// hold an image, flattened to plain text before they go to the upstream;
// other messages pass unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/types.hpp"

namespace tarnwick::pipeline {

// Lines end at each LF; one CR just before it belongs to the line end. A text
// ending in LF has no empty last line, and a lone CR stays inside its line.
// Up to `max_lines` lines the text comes back as it is; beyond that, a
// header with the counts and the first `max_lines` lines, each ending in LF.
// Cuts fall on line ends only, so valid UTF-8 stays valid.
std::string truncate_output(std::string_view text, std::uint64_t max_lines);

// One message out per message in, same order: user messages become plain
// text cut by truncate_output, except that one holding an image keeps its
// parts, each text part cut alone; the others are copies.
std::vector<api_types::ChatMessage> compress_context(const std::vector<api_types::ChatMessage>& messages,
                                                     std::uint64_t max_lines);

}  // namespace tarnwick::pipeline
