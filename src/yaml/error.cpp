/*
 * Turns an Error into text: display for people and debug in a struct-like form, each adding line
 * and column only when a mark is present.
 */
#include "yaml/error.hpp"

#include <fmt/format.h>

#include "text/escape.hpp"

namespace tarnwick::yaml {

std::string Error::display() const {
  if (!mark) return message;
  return fmt::format("{} at line {} column {}", message, mark->line, mark->column);
}

std::string Error::debug() const {
  std::string out = "Error(" + text::debug_quoted(message);
  if (mark) out += fmt::format(", line: {}, column: {}", mark->line, mark->column);
  out += ')';
  return out;
}

}  // namespace tarnwick::yaml
