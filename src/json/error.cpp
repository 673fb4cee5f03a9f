/*
 * Renders a reader fault as text: format_path turns a field path into dotted keys and bracketed
 * indices, and text prefixes that path, when not empty, to the message and position.
 */
#include "json/error.hpp"

namespace tarnwick::json {

std::string format_path(const FieldPath& path) {
  std::string out;
  bool any = false;
  for (const PathSegment& seg : path) {
    if (seg.kind != PathSegment::Kind::NoKey) any = true;
  }
  if (!any) return out;
  bool first = true;
  for (const PathSegment& seg : path) {
    // Indices attach without a dot, so a path that starts with an index starts with "["; every
    // other segment after the first is preceded by a dot.
    if (seg.kind == PathSegment::Kind::Index) {
      out += '[';
      out += std::to_string(seg.index);
      out += ']';
    } else {
      if (!first) out += '.';
      out += seg.kind == PathSegment::Kind::NoKey ? std::string_view("?") : std::string_view(seg.text);
    }
    first = false;
  }
  return out;
}

std::string JsonReadError::text_without_path() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonReadError::text() const {
  std::string p = format_path(path);
  if (p.empty()) return text_without_path();
  return p + ": " + text_without_path();
}

}  // namespace tarnwick::json
