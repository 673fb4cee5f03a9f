// A YAML document loaded into a tree of nodes, aliases expanded into copies.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/document.hpp"
#include "yaml/error.hpp"
#include "yaml/scalar.hpp"

namespace tarnwick::yaml {

struct Entry;

struct Node {
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };
  Kind kind = Kind::Null;
  bool boolean = false;
  Integer integer;
  double number = 0;
  std::string text;          // a string's value; a scalar's text as written; a tagged node's tag
  std::vector<Node> items;   // a sequence's items; for a tagged node the one node under the tag
  std::vector<Entry> entries;  // a mapping's entries in document order
  Mark mark;

  bool is_scalar() const {
    return kind != Kind::Sequence && kind != Kind::Mapping && kind != Kind::Tagged;
  }
};

struct Entry {
  Node key;
  Node value;
};

// Builds the tree of an already read document; fails with its repeated key, if any.
std::expected<Node, Error> load_tree(const Document& document, const Limits& limits = {});

// Resolves merge keys ("<<") in every mapping of the tree, nested ones included.
std::expected<void, Error> resolve_merges(Node& root);

// read_document, load_tree and resolve_merges in one.
std::expected<Node, Error> load(std::string_view text, const Limits& limits = {});

}  // namespace tarnwick::yaml
