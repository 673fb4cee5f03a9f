// The first document of a YAML stream as a flat list of events with positions,
// checked for the faults every reading shares: syntax errors, repeated keys,
// unknown aliases, too deep nesting and further documents. Recursive aliases and
// repeated keys are only marked; a reading that skips them never meets them.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"

namespace tarnwick::yaml {

inline constexpr std::string_view kMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";

// Resource limits; the defaults are far above any configuration file.
struct Limits {
  std::size_t max_depth = 256;            // sequences and mappings inside one another
  std::size_t max_alias_nodes = 100'000;  // nodes that alias expansion may copy
  std::size_t max_alias_bytes = 16 << 20;  // scalar text that alias expansion may copy
};

enum class ScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };
enum class EventKind { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd, Alias };

struct Event {
  EventKind kind = EventKind::Scalar;
  std::string text;  // a scalar's text, quotes and escapes resolved
  ScalarStyle style = ScalarStyle::Plain;
  std::string tag;     // the resolved tag ("tag:yaml.org,2002:int"), empty when none
  std::string anchor;  // the node's anchor; for an alias the anchor it names
  Mark mark;
  std::size_t end = 0;     // for a node's first event: the index just past the node
  std::size_t target = 0;  // for an alias: the index of the anchored node's first event
  bool recursive = false;  // for an alias: the anchored node contains it
  bool in_merge = false;   // for an alias: it stands where a merge takes its mappings
  bool repeated_key = false;  // for a mapping's first event: one of its keys stands twice
};

struct Document {
  // The root node's events; empty when the stream holds no document.
  std::vector<Event> events;
  // The first key repeated within one mapping. A reading that skips that mapping
  // never meets it; one that reads the mapping, or builds the whole tree, fails with it.
  std::optional<Error> duplicate;

  // The node an event stands for: an alias leads to its anchored node.
  std::size_t resolve(std::size_t i) const {
    return events[i].kind == EventKind::Alias ? events[i].target : i;
  }
};

// Fails with "invalid %YAML directive" when the head of the text holds a %YAML
// line with another form or version than 1.1 or 1.2.
std::expected<void, Error> check_directives(std::string_view text);

// Parses the whole stream and keeps its first document.
std::expected<Document, Error> read_document(std::string_view text, const Limits& limits = {});

}  // namespace tarnwick::yaml
