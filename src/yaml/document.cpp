/*
 * Reads one YAML document with libyaml into a flat list of events, checking a few rules on the
 * way. Reader::run pulls events from the parser, and each node event is appended to doc_.events
 * while a stack of Frames tracks the open sequences and mappings. At its close, a collection's
 * start event learns the index just past its end event, and each key is checked against the keys
 * already seen in its mapping. Anchors map to the index of the event that bears them, and an alias
 * records that index as its target. A repeated key does not stop the reading: the first one is
 * kept in doc_.duplicate and put ahead of any later error.
 */
#include "yaml/document.hpp"

#include <yaml.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

namespace tarnwick::yaml {

namespace {

// libyaml counts lines and columns from zero; a Mark counts them from one.
Mark mark_of(const yaml_mark_t& m) { return Mark{m.line + 1, m.column + 1}; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool blank_or_comment(std::string_view line) {
  line = trim_left(line);
  // A lone "\r" is what is left of a CR LF line once the split at LF has kept the CR.
  return line.empty() || line.front() == '#' || line == "\r";
}

// "%YAML 1.1" or "%YAML 1.2", optionally followed by blanks and a comment.
bool accepted_yaml_directive(std::string_view line) {
  // The caller has already matched "%YAML", so the first five bytes are dropped unchecked.
  // Example: "%YAML 1.2 # x" passes, since " # x" is a blank and a comment; "%YAML 1.20" leaves
  // "0" with no blank before it and fails.
  line.remove_prefix(5);
  std::string_view rest = trim_left(line);
  if (rest.size() == line.size()) return false;  // no blank after %YAML
  if (!rest.starts_with("1.1") && !rest.starts_with("1.2")) return false;
  rest.remove_prefix(3);
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if (rest.empty()) return true;
  std::string_view after = trim_left(rest);
  // Whatever follows the version needs a blank first and may only be a comment.
  return after.size() != rest.size() && (after.empty() || after.front() == '#');
}

ScalarStyle style_of(yaml_scalar_style_t s) {
  switch (s) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::Folded;
    default: return ScalarStyle::Plain;
  }
}

// Tags and anchors come as NUL-terminated text or null; null gives an empty string.
std::string text_of(const yaml_char_t* s) {
  return s ? std::string(reinterpret_cast<const char*>(s)) : std::string{};
}

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

struct EventGuard {
  yaml_event_t event{};
  ~EventGuard() { yaml_event_delete(&event); }
};

// The position of a byte offset: lines end at LF, CR or CR LF; columns count characters.
Mark mark_at(std::string_view text, std::size_t offset) {
  Mark m;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    char c = text[i];
    // A CR ends a line only when no LF follows, so CR LF counts once. Example: in "a\r\nb", offset
    // 4 lies one line further down at column 2, the CR adding nothing.
    if (c == '\n' || (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++m.line;
      m.column = 1;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
      ++m.column;
    }
  }
  return m;
}

Error parser_error(const yaml_parser_t& p, std::string_view text) {
  // When libyaml gives a context, the message reads "context, problem".
  std::string message = p.problem ? p.problem : "unknown YAML parser error";
  if (p.context) message = std::string(p.context) + ", " + message;
  // Reader errors (bytes the parser does not take) set only a byte offset, no mark.
  if (p.error == YAML_READER_ERROR) return Error{std::move(message), mark_at(text, p.problem_offset)};
  return Error{std::move(message), mark_of(p.problem_mark)};
}

// One open sequence or mapping while the events are read.
struct Frame {
  bool mapping = false;
  std::size_t start = 0;  // index of its first event
  std::string path;       // dotted path of the collection, empty at the root
  bool merge_value = false;  // the value of a "<<" entry
  // mapping state
  bool expect_key = true;
  bool key_is_scalar = false;
  std::string key;
  // Each scalar key of the mapping, with the mark of its first appearance for the duplicate
  // message.
  std::map<std::string, Mark, std::less<>> keys;
  // sequence state
  std::size_t index = 0;
};

// Each Reader reads one text, since run moves doc_ out at the end.
class Reader {
 public:
  Reader(const Limits& limits) : limits_(limits) {}

  std::expected<Document, Error> run(std::string_view text) {
    // With the encoding given, the parser keeps a byte order mark as a character,
    // and a directive after it no longer starts its line.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t{});
    if (!yaml_parser_initialize(parser.get())) return std::unexpected(Error{"cannot initialise the YAML parser", {}});
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

    int documents = 0;
    for (;;) {
      // A fresh guard each turn frees the event on every way out of the turn, early returns
      // included.
      EventGuard ev;
      if (!yaml_parser_parse(parser.get(), &ev.event)) return fail(parser_error(*parser, text));
      switch (ev.event.type) {
        // The document is returned even when doc_.duplicate is set; the caller has to look at it.
        case YAML_STREAM_END_EVENT: return std::move(doc_);
        case YAML_DOCUMENT_START_EVENT:
          // A second document start fails before any of its nodes is read; an empty stream has
          // none and yields a document with no events.
          if (++documents > 1) return fail(Error{std::string(kMultipleDocuments), {}});
          break;
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
        case YAML_NO_EVENT: break;
        default:
          // Only node events reach here; on_node_event ignores any other kind.
          if (auto r = on_node_event(ev.event); !r) return fail(std::move(r.error()));
      }
    }
  }

 private:
  // A repeated key met earlier stands first: it is the fault every reading reaches first.
  std::unexpected<Error> fail(Error e) { return std::unexpected(doc_.duplicate ? *doc_.duplicate : std::move(e)); }

  std::expected<void, Error> on_node_event(const yaml_event_t& e) {
    Event out;
    out.mark = mark_of(e.start_mark);
    switch (e.type) {
      case YAML_SCALAR_EVENT:
        out.kind = EventKind::Scalar;
        // Copied by its given length, so NUL bytes inside the scalar stay.
        out.text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        out.style = style_of(e.data.scalar.style);
        out.tag = text_of(e.data.scalar.tag);
        out.anchor = text_of(e.data.scalar.anchor);
        return add_leaf(std::move(out));
      case YAML_ALIAS_EVENT:
        out.kind = EventKind::Alias;
        out.anchor = text_of(e.data.alias.anchor);
        return add_alias(std::move(out));
      case YAML_SEQUENCE_START_EVENT:
        out.kind = EventKind::SequenceStart;
        out.tag = text_of(e.data.sequence_start.tag);
        out.anchor = text_of(e.data.sequence_start.anchor);
        return open(std::move(out), false);
      case YAML_MAPPING_START_EVENT:
        out.kind = EventKind::MappingStart;
        out.tag = text_of(e.data.mapping_start.tag);
        out.anchor = text_of(e.data.mapping_start.anchor);
        return open(std::move(out), true);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        out.kind = e.type == YAML_SEQUENCE_END_EVENT ? EventKind::SequenceEnd : EventKind::MappingEnd;
        return close(std::move(out));
      default: return {};
    }
  }

  // The scalar text that a key event stands for, when it is a scalar.
  std::optional<std::string> key_text(std::size_t i) const {
    // An alias key is taken through doc_.resolve before its kind is checked.
    const Event& e = doc_.events[doc_.resolve(i)];
    if (e.kind != EventKind::Scalar) return std::nullopt;
    return e.text;
  }

  // Registers the node that starts at index i in its parent; marks a repeated key.
  std::expected<void, Error> enter(std::size_t i) {
    if (stack_.empty()) return {};
    Frame& parent = stack_.back();
    // Only a node standing where the mapping expects a key is a key; sequence elements and mapping
    // values need no check.
    if (!parent.mapping || !parent.expect_key) return {};
    auto text = key_text(i);
    parent.key_is_scalar = text.has_value();
    // A non-scalar key is named "?" in paths and is never checked for repeats.
    parent.key = text.value_or("?");
    if (!text) return {};
    const Mark& mark = doc_.events[i].mark;
    if (auto found = parent.keys.find(*text); found != parent.keys.end()) {
      // Every repeat flags the mapping's start event, but only the first repeat in the whole
      // document gets a message.
      doc_.events[parent.start].repeated_key = true;
      if (doc_.duplicate) return {};
      std::string prefix = parent.path.empty() ? "" : parent.path + ": ";
      doc_.duplicate = Error{
          fmt::format("{}duplicate entry with key `{}` (first defined at line {} column {})", prefix, *text,
                      found->second.line, found->second.column),
          mark};
      return {};
    }
    // The first mark of a key is kept; repeats leave it unchanged.
    parent.keys.emplace(*text, mark);
    return {};
  }

  // Advances the parent past a node that is complete.
  void leave() {
    if (stack_.empty()) return;
    Frame& parent = stack_.back();
    // A mapping alternates key and value, so each finished node flips expect_key; a sequence
    // counts its elements for the paths.
    if (parent.mapping)
      parent.expect_key = !parent.expect_key;
    else
      ++parent.index;
  }

  bool in_merge_position() const {
    if (stack_.empty()) return false;
    const Frame& parent = stack_.back();
    // The value of a "<<" key, or, through merge_value, an element of a sequence given as that
    // value.
    if (parent.mapping) return !parent.expect_key && parent.key_is_scalar && parent.key == "<<";
    return parent.merge_value;
  }

  void remember_anchor(const Event& e, std::size_t i) {
    // A later anchor of the same name replaces the earlier one, so aliases after it refer to the
    // newer node.
    if (!e.anchor.empty()) anchors_[e.anchor] = i;
  }

  std::expected<void, Error> add_leaf(Event e) {
    std::size_t i = doc_.events.size();
    // A leaf is complete at once: its end is the index after it.
    e.end = i + 1;
    remember_anchor(e, i);
    doc_.events.push_back(std::move(e));
    // enter runs after the push because key_text reads the event at index i.
    if (auto r = enter(i); !r) return r;
    leave();
    return {};
  }

  std::expected<void, Error> add_alias(Event e) {
    auto found = anchors_.find(e.anchor);
    if (found == anchors_.end())
      return std::unexpected(Error{fmt::format("unknown anchor `{}`", e.anchor), e.mark});
    // Start events of collections get their end only at their close, so end 0 means the anchored
    // node is still open and the alias lies inside it, as in "&a [*a]".
    if (doc_.events[found->second].end == 0) {
      e.recursive = true;
      // in_merge records whether such a recursive alias stands as a merge value.
      e.in_merge = in_merge_position();
    }
    std::size_t i = doc_.events.size();
    e.end = i + 1;
    e.target = found->second;
    doc_.events.push_back(std::move(e));
    if (auto r = enter(i); !r) return r;
    leave();
    return {};
  }

  std::string child_path() const {
    if (stack_.empty()) return {};
    const Frame& parent = stack_.back();
    // Example: the third element of items is "items[2]", and its key name is "items[2].name".
    if (!parent.mapping) return fmt::format("{}[{}]", parent.path, parent.index);
    // expect_key still true means the collection is itself a key, so its segment is "?".
    std::string segment = parent.expect_key ? "?" : parent.key;
    return parent.path.empty() ? segment : parent.path + "." + segment;
  }

  std::expected<void, Error> open(Event e, bool mapping) {
    // Checked before the push: with max_depth 3, a fourth collection open at once fails.
    if (stack_.size() >= limits_.max_depth)
      return std::unexpected(Error{fmt::format("nesting deeper than {} levels", limits_.max_depth), e.mark});
    std::size_t i = doc_.events.size();
    remember_anchor(e, i);
    doc_.events.push_back(std::move(e));
    // enter, child_path and in_merge_position all read the parent frame, so each must run before
    // this frame is pushed.
    if (auto r = enter(i); !r) return r;
    Frame frame;
    frame.mapping = mapping;
    frame.start = i;
    frame.path = child_path();
    frame.merge_value = in_merge_position();
    stack_.push_back(std::move(frame));
    return {};
  }

  std::expected<void, Error> close(Event e) {
    std::size_t i = doc_.events.size();
    doc_.events.push_back(std::move(e));
    // A collection's start event gets an end one past its end event, so events from start up to
    // end cover the whole node.
    doc_.events[stack_.back().start].end = i + 1;
    stack_.pop_back();
    // After the pop, leave advances the parent of the closed collection.
    leave();
    return {};
  }

  Limits limits_;
  Document doc_;
  std::vector<Frame> stack_;
  std::map<std::string, std::size_t, std::less<>> anchors_;
};

}  // namespace

// Rejects a %YAML directive among the lines before the first content line when its version is not
// 1.1 or 1.2 or more than a comment follows it; other directives pass. Lines are split at LF only.
std::expected<void, Error> check_directives(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool head = true;  // still among the lines before the first content line
  while (head && !text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (blank_or_comment(line)) continue;
    if (!line.starts_with('%')) {
      head = false;
    } else if (line.starts_with("%YAML") && (line.size() == 5 || line[5] == ' ' || line[5] == '\t' || line[5] == '\r')) {
      if (!accepted_yaml_directive(line)) return std::unexpected(Error{"invalid %YAML directive", {}});
    }
  }
  return {};
}

// A new Reader for each call, since run moves its document out.
std::expected<Document, Error> read_document(std::string_view text, const Limits& limits) {
  return Reader(limits).run(text);
}

}  // namespace tarnwick::yaml
