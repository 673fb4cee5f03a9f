// The first fault met while reading a JSON text: its kind, message, position
// and the field path of the place where it was met.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::json {

struct PathSegment {
  enum class Kind : std::uint8_t {
    Key,      // the value of an object member; text is the key, escapes resolved
    Index,    // a list element; index counts from 0
    Variant,  // the value inside a one-member object form of an enum
    NoKey,    // between two members of an object, where no key has been read
  };
  Kind kind = Kind::NoKey;
  std::string text;
  std::uint64_t index = 0;

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

using FieldPath = std::vector<PathSegment>;

// "messages[0].tool_calls[1].function", "[1][0].role", "messages[0].?"; empty
// when the path holds nothing but NoKey segments.
std::string format_path(const FieldPath& path);

struct JsonReadError {
  enum class Kind : std::uint8_t {
    Syntax,  // the JSON text itself, the nesting budget, an early end
    Data,    // a well-formed value that does not fit the type read
  };
  Kind kind = Kind::Syntax;
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  FieldPath path;

  // "{path}: {message} at line {line} column {column}", the path left out
  // when format_path gives nothing.
  std::string text() const;
  // The message and position without the path.
  std::string text_without_path() const;

  friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

}  // namespace tarnwick::json
