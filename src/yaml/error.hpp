// The YAML reader's error: a message and, when known, the position it refers to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tarnwick::yaml {

// A position in the text; line and column both count from 1.
struct Mark {
  std::size_t line = 1;
  std::size_t column = 1;
  bool operator==(const Mark&) const = default;
};

struct Error {
  std::string message;
  std::optional<Mark> mark;

  // The message, followed by " at line L column C" when the position is known.
  std::string display() const;
  // Error("message", line: L, column: C), the position part only when known.
  std::string debug() const;
};

}  // namespace tarnwick::yaml
