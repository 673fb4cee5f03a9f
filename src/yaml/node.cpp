/*
 * Turns a read Document's flat event list into a Node tree and resolves merge keys in it.
 * TreeBuilder walks the events recursively and steps over each child by the end index that the
 * child's first event records. It expands an alias by building the alias's target again with
 * copying set, and counts the copied events and text against the Limits. load chains
 * read_document, load_tree and resolve_merges, and the first failure ends the chain with its
 * error.
 */
#include "yaml/node.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

namespace tarnwick::yaml {

namespace {

constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

Node scalar_node(Node::Kind kind, const Event& e) {
  Node n;
  n.kind = kind;
  n.text = e.text;
  n.mark = e.mark;
  return n;
}

// A plain scalar without tag, resolved by the core schema.
Node resolve_plain(const Event& e) {
  // The tests run in a fixed order, so text that fits several forms takes the first: empty text is
  // Null, "true" is Bool, "0x1F" is Int 31, and "1.0" fails parse_integer on its '.' and becomes
  // Float 1.0; anything else stays a String.
  if (is_null_text(e.text)) return scalar_node(Node::Kind::Null, e);
  if (auto b = parse_core_bool(e.text)) {
    Node n = scalar_node(Node::Kind::Bool, e);
    n.boolean = *b;
    return n;
  }
  if (auto i = parse_integer(e.text)) {
    Node n = scalar_node(Node::Kind::Int, e);
    n.integer = *i;
    return n;
  }
  if (auto f = parse_float(e.text)) {
    Node n = scalar_node(Node::Kind::Float, e);
    n.number = *f;
    return n;
  }
  return scalar_node(Node::Kind::String, e);
}

// A scalar under a core tag takes that tag's kind; its text must fit it.
std::expected<Node, Error> resolve_core(const Event& e, std::string_view kind) {
  std::optional<Node> n;
  // The plain resolution is taken whatever the scalar's style, so a quoted "5" under !!int still
  // becomes Int 5. A core tag is accepted only when that resolution matches it, except !!str,
  // which takes any text; any other suffix, such as "map" on a scalar, leaves n empty and fails.
  Node plain = resolve_plain(e);
  if (kind == "str") {
    n = scalar_node(Node::Kind::String, e);
  } else if (kind == "null" && plain.kind == Node::Kind::Null) {
    n = plain;
  } else if (kind == "bool" && plain.kind == Node::Kind::Bool) {
    n = plain;
  } else if (kind == "int" && plain.kind == Node::Kind::Int) {
    n = plain;
  } else if (kind == "float" && (plain.kind == Node::Kind::Float || plain.kind == Node::Kind::Int)) {
    n = plain;
    if (plain.kind == Node::Kind::Int) {
      n->kind = Node::Kind::Float;
      // The integer goes through its decimal text so that wide values convert too: !!float 3 gives
      // 3.0, and 18446744073709551616 gives about 1.8446744073709552e19.
      n->number = std::strtod(plain.integer.decimal().c_str(), nullptr);
    }
  }
  if (!n) return std::unexpected(Error{fmt::format("invalid value `{}` for tag !!{}", e.text, kind), e.mark});
  return *n;
}

Node tagged(std::string tag, Node inner) {
  Node n;
  n.kind = Node::Kind::Tagged;
  n.text = std::move(tag);
  n.mark = inner.mark;
  n.items.push_back(std::move(inner));
  return n;
}

class TreeBuilder {
 public:
  TreeBuilder(const Document& doc, const Limits& limits) : doc_(doc), limits_(limits) {}

  // Builds the node whose first event is i. copying is true for everything reached through an
  // alias, so each event built that way adds one to copied_ and its text size to copied_bytes_.
  // The counters belong to the builder and add up over the whole tree: two aliases to a three-item
  // sequence count eight copied nodes.
  std::expected<Node, Error> build(std::size_t i, std::size_t depth, bool copying) {
    const Event& e = doc_.events[i];
    // The count rises before the comparison, so with the default 100,000 the 100,001st copied
    // event fails.
    if (copying && ++copied_ > limits_.max_alias_nodes)
      return std::unexpected(Error{
          fmt::format("aliases expand to more than {} nodes", limits_.max_alias_nodes), e.mark});
    // Few nodes can still be many bytes: one long scalar copied by every alias.
    if (copying && (copied_bytes_ += e.text.size()) > limits_.max_alias_bytes)
      return std::unexpected(Error{
          fmt::format("aliases expand to more than {} bytes of text", limits_.max_alias_bytes), e.mark});
    switch (e.kind) {
      case EventKind::Alias:
        if (e.recursive) {
          if (e.in_merge) return std::unexpected(Error{"encountered recursive merge alias", e.mark});
          return std::unexpected(
              Error{fmt::format("alias `{}` refers to a node that contains it", e.anchor), e.mark});
        }
        // The depth is passed unchanged: the alias takes no level, and its target is built at the
        // alias's depth.
        return build(e.target, depth, true);
      case EventKind::Scalar: return scalar(e);
      case EventKind::SequenceStart:
      case EventKind::MappingStart: return collection(i, depth, copying);
      default: return std::unexpected(Error{"unexpected end of a collection", e.mark});
    }
  }

 private:
  static std::expected<Node, Error> scalar(const Event& e) {
    bool plain = e.style == ScalarStyle::Plain;
    // Without a tag, only plain scalars go through the core schema, so quoted and block scalars
    // stay Strings even when they read as numbers; the non-specific tag "!" gives a String in any
    // style.
    if (e.tag.empty()) return plain ? resolve_plain(e) : scalar_node(Node::Kind::String, e);
    if (e.tag == "!") return scalar_node(Node::Kind::String, e);
    if (e.tag.starts_with(kCoreTag)) return resolve_core(e, std::string_view(e.tag).substr(kCoreTag.size()));
    return tagged(e.tag, plain ? resolve_plain(e) : scalar_node(Node::Kind::String, e));
  }

  // The root is depth 0 and the check runs before any child is built, so with max_depth 256 a
  // collection at depth 256 fails.
  std::expected<Node, Error> collection(std::size_t i, std::size_t depth, bool copying) {
    const Event& e = doc_.events[i];
    // An alias can place a deep node deeper still, so the depth is checked on the tree.
    if (depth >= limits_.max_depth)
      return std::unexpected(Error{fmt::format("nesting deeper than {} levels", limits_.max_depth), e.mark});
    Node n;
    n.mark = e.mark;
    bool mapping = e.kind == EventKind::MappingStart;
    n.kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
    // end is the index just past this node, so end - 1 is its end event; each child is skipped
    // whole by jumping to its own end index.
    std::size_t last = e.end - 1;  // the end event
    for (std::size_t j = i + 1; j < last;) {
      auto key = build(j, depth + 1, copying);
      if (!key) return key;
      j = doc_.events[j].end;
      if (!mapping) {
        n.items.push_back(std::move(*key));
        continue;
      }
      auto value = build(j, depth + 1, copying);
      if (!value) return value;
      j = doc_.events[j].end;
      n.entries.push_back(Entry{std::move(*key), std::move(*value)});
    }
    std::string_view plain_tag = mapping ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq";
    if (e.tag.empty() || e.tag == "!" || e.tag == plain_tag) return n;
    return tagged(e.tag, std::move(n));
  }

  const Document& doc_;
  Limits limits_;
  std::size_t copied_ = 0;
  std::size_t copied_bytes_ = 0;
};

bool is_merge_key(const Node& key) { return key.kind == Node::Kind::String && key.text == "<<"; }

std::expected<void, Error> merge_error(std::string_view message) {
  return std::unexpected(Error{std::string(message), {}});
}

// Checks what stands under "<<" and lists the mappings to merge, in order.
std::expected<void, Error> collect_merge_sources(Node& value, std::vector<Node*>& sources) {
  switch (value.kind) {
    case Node::Kind::Mapping: sources.push_back(&value); return {};
    case Node::Kind::Tagged: return merge_error("unexpected tagged value in merge");
    case Node::Kind::Sequence:
      for (Node& item : value.items) {
        if (item.kind == Node::Kind::Mapping)
          sources.push_back(&item);
        else if (item.kind == Node::Kind::Tagged)
          return merge_error("unexpected tagged value in merge");
        else if (item.kind == Node::Kind::Sequence)
          return merge_error("expected a mapping for merging, but found sequence");
        else
          return merge_error("expected a mapping for merging, but found scalar");
      }
      return {};
    default: return merge_error("expected a mapping or list of mappings for merging, but found scalar");
  }
}

// Only the first entry keyed "<<" is taken out. Its value is moved into a local before the erase,
// so the source pointers lead into that local while entries are appended to the mapping.
std::expected<void, Error> merge_mapping(Node& mapping) {
  auto at = std::find_if(mapping.entries.begin(), mapping.entries.end(),
                         [](const Entry& e) { return is_merge_key(e.key); });
  if (at == mapping.entries.end()) return {};
  Node value = std::move(at->value);
  mapping.entries.erase(at);
  std::vector<Node*> sources;
  if (auto r = collect_merge_sources(value, sources); !r) return r;
  // Keys of the mapping itself win; among the merged mappings the first one does.
  // Scalar keys compare by their text, as in the repeated-key test.
  std::unordered_set<std::string> present;
  for (const Entry& e : mapping.entries)
    if (e.key.is_scalar()) present.insert(e.key.text);
  for (Node* source : sources)
    for (Entry& e : source->entries) {
      // insert reports whether the text was new, so the first source to hold a key blocks later
      // ones. For {a: 1, <<: [{a: 2, b: 3}, {b: 4, c: 5}]} the result is a: 1, b: 3, c: 5. Because
      // only the text is compared, an Int key 1 and a quoted "1" count as the same key.
      if (e.key.is_scalar() && !present.insert(e.key.text).second) continue;
      mapping.entries.push_back(std::move(e));
    }
  return {};
}

}  // namespace

// A repeated key fails the whole tree, even in a part that a reading would never reach; an empty
// document gives a default Node, which is Null.
std::expected<Node, Error> load_tree(const Document& document, const Limits& limits) {
  if (document.duplicate) return std::unexpected(*document.duplicate);
  if (document.events.empty()) return Node{};
  return TreeBuilder(document, limits).build(0, 0, false);
}

// Children are resolved before their mapping, so a mapping pulled in through "<<" has already had
// its own merges applied when its entries are copied up.
std::expected<void, Error> resolve_merges(Node& node) {
  for (Node& item : node.items)
    if (auto r = resolve_merges(item); !r) return r;
  for (Entry& e : node.entries) {
    if (auto r = resolve_merges(e.key); !r) return r;
    if (auto r = resolve_merges(e.value); !r) return r;
  }
  if (node.kind == Node::Kind::Mapping) return merge_mapping(node);
  return {};
}

std::expected<Node, Error> load(std::string_view text, const Limits& limits) {
  auto document = read_document(text, limits);
  if (!document) return std::unexpected(std::move(document.error()));
  auto root = load_tree(*document, limits);
  if (!root) return root;
  if (auto r = resolve_merges(*root); !r) return std::unexpected(std::move(r.error()));
  return root;
}

}  // namespace tarnwick::yaml
