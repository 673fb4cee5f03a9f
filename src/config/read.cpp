// Config::deserialize: the event reading first, the value-tree reading when it fails.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "config/config.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"
#include "yaml/document.hpp"
#include "yaml/node.hpp"

namespace tarnwick::config {

namespace {

using yaml::Document;
using yaml::Event;
using yaml::EventKind;
using yaml::Node;
using yaml::ScalarStyle;

// ---- record descriptions --------------------------------------------------

template <class S>
using Member = std::variant<std::string S::*, std::optional<std::string> S::*, std::vector<std::string> S::*,
                            bool S::*, std::uint8_t S::*, std::uint32_t S::*, std::uint64_t S::*, float S::*>;

// Describes one YAML key of a section and the member it fills; the member's type in the variant
// selects the value overload.
template <class S>
struct Field {
  std::string_view key;
  Member<S> member;
  // Set only for unsigned members, where it names the expected type in errors such as "expected
  // u8"; other fields leave it empty.
  std::string_view int_name = {};  // the unsigned type's name in messages
};

template <class S>
struct Record {
  // Used as the expected text when a section is not a mapping, e.g. "invalid type: string \"x\",
  // expected struct ServerConfig".
  std::string_view name;
  std::vector<Field<S>> fields;
};

// Each specialization builds its table once, as a function-local static, and returns it by
// reference.
template <class S>
const Record<S>& record_info();

template <>
const Record<ServerConfig>& record_info() {
  using S = ServerConfig;
  // The field order sets the key indices: keys_of keeps this order, so the index that find_key
  // returns also indexes fields.
  static const Record<S> r{"struct ServerConfig",
                           {{"bind", &S::bind},
                            {"upstream-url", &S::upstream_url},
                            {"upstream-timeout-secs", &S::upstream_timeout_secs, "u64"},
                            {"sanitize-tools", &S::sanitize_tools}}};
  return r;
}

template <>
const Record<LlmConfig>& record_info() {
  using S = LlmConfig;
  static const Record<S> r{"struct LlmConfig",
                           {{"endpoint", &S::endpoint},
                            {"model", &S::model},
                            {"max-context", &S::max_context, "usize"},
                            {"temperature", &S::temperature},
                            {"top-p", &S::top_p},
                            {"top-k", &S::top_k, "u32"},
                            {"repeat-penalty", &S::repeat_penalty},
                            {"timeout-secs", &S::timeout_secs, "u64"}}};
  return r;
}

template <>
const Record<RoutingConfig>& record_info() {
  using S = RoutingConfig;
  static const Record<S> r{"struct RoutingConfig",
                           {{"local-only-intents", &S::local_only_intents},
                            {"remote-only-intents", &S::remote_only_intents},
                            {"fast-local-intents", &S::fast_local_intents},
                            {"confidence-threshold", &S::confidence_threshold},
                            {"uncertain-fallback-to-remote", &S::uncertain_fallback_to_remote}}};
  return r;
}

template <>
const Record<TextCompressionConfig>& record_info() {
  using S = TextCompressionConfig;
  static const Record<S> r{"struct TextCompressionConfig",
                           {{"max-files-in-listing", &S::max_files_in_listing, "usize"},
                            {"max-lines-per-file", &S::max_lines_per_file, "usize"},
                            {"max-diff-hunks", &S::max_diff_hunks, "usize"},
                            {"include-file-sizes", &S::include_file_sizes},
                            {"include-timestamps", &S::include_timestamps}}};
  return r;
}

template <>
const Record<ImagePipelineConfig>& record_info() {
  using S = ImagePipelineConfig;
  static const Record<S> r{"struct ImagePipelineConfig",
                           {{"enabled", &S::enabled},
                            {"max-dimension", &S::max_dimension, "u32"},
                            {"jpeg-quality", &S::jpeg_quality, "u8"},
                            {"strip-metadata", &S::strip_metadata},
                            {"ocr-engine", &S::ocr_engine},
                            {"ocr-fallback-threshold", &S::ocr_fallback_threshold},
                            {"vision-caption-max-tokens", &S::vision_caption_max_tokens, "u32"},
                            {"drop-decorative", &S::drop_decorative},
                            {"allowed-extensions", &S::allowed_extensions},
                            {"ignored-directories", &S::ignored_directories}}};
  return r;
}

template <>
const Record<ToolExecutionConfig>& record_info() {
  using S = ToolExecutionConfig;
  static const Record<S> r{"struct ToolExecutionConfig",
                           {{"enabled", &S::enabled},
                            {"allowed-commands", &S::allowed_commands},
                            {"command-timeout-sec", &S::command_timeout_sec, "u64"},
                            {"max-output-bytes", &S::max_output_bytes, "usize"},
                            {"require-confirmation-for", &S::require_confirmation_for}}};
  return r;
}

template <>
const Record<CacheConfig>& record_info() {
  using S = CacheConfig;
  static const Record<S> r{"struct CacheConfig",
                           {{"enabled", &S::enabled},
                            {"ttl-minutes", &S::ttl_minutes, "u64"},
                            {"similarity-threshold", &S::similarity_threshold},
                            {"image-hash-cache", &S::image_hash_cache},
                            {"cache-dir", &S::cache_dir}}};
  return r;
}

template <>
const Record<LoggingConfig>& record_info() {
  using S = LoggingConfig;
  static const Record<S> r{"struct LoggingConfig",
                           {{"level", &S::level},
                            {"format", &S::format},
                            {"file", &S::file},
                            {"include-request-id", &S::include_request_id}}};
  return r;
}

// The order must match the cases of with_section: find_key's index k is passed there, so swapping
// two entries would fill the wrong section.
constexpr std::string_view kSectionKeys[] = {"server",         "llm",           "routing", "text-compression",
                                             "image-pipeline", "tool-execution", "cache",   "logging"};

// Calls f with the section of config that the k-th section key names.
template <class F>
decltype(auto) with_section(Config& c, std::size_t k, F&& f) {
  // Index 7 reaches logging through default, as does any index beyond the table.
  switch (k) {
    case 0: return f(c.server);
    case 1: return f(c.llm);
    case 2: return f(c.routing);
    case 3: return f(c.text_compression);
    case 4: return f(c.image_pipeline);
    case 5: return f(c.tool_execution);
    case 6: return f(c.cache);
    default: return f(c.logging);
  }
}

// Linear search; nullopt for an unknown key, which both readings skip rather than reject.
std::optional<std::size_t> find_key(std::span<const std::string_view> keys, std::string_view key) {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == key) return k;
  return std::nullopt;
}

template <class S>
std::vector<std::string_view> keys_of(const Record<S>& r) {
  std::vector<std::string_view> keys;
  for (const auto& f : r.fields) keys.push_back(f.key);
  return keys;
}

template <class T>
constexpr bool is_unsigned_v = std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint32_t> ||
                               std::is_same_v<T, std::uint64_t>;

// Rejects negative values, any value carried in wide digits, and magnitudes above T's maximum,
// e.g. 300 for a u8 field.
template <class T>
bool fits(const yaml::Integer& i) {
  return !i.negative && i.wide.empty() && i.magnitude <= std::numeric_limits<T>::max();
}

// A wide value goes through its decimal text and strtof; otherwise the magnitude is converted and
// the sign applied.
float nearest_f32(const yaml::Integer& i) {
  if (!i.wide.empty()) return std::strtof(i.decimal().c_str(), nullptr);
  auto m = static_cast<float>(i.magnitude);
  return i.negative ? -m : m;
}

// ---- the event reading ------------------------------------------------------

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";

// Comparison is on the ASCII-lowered text, so "Yes", "ON" and "TRUE" all count; anything else
// makes the event reading fail.
std::optional<bool> event_bool(std::string_view text) {
  const std::string lower = ::tarnwick::text::ascii_lowered(text);
  if (lower == "y" || lower == "yes" || lower == "on" || lower == "true") return true;
  if (lower == "n" || lower == "no" || lower == "off" || lower == "false") return false;
  return std::nullopt;
}

// Its errors are never shown (the value-tree reading runs instead), so it only
// tells whether it succeeded.
class EventReading {
 public:
  explicit EventReading(const Document& d) : d_(d) {}

  // An empty event list gives the default Config; otherwise event 0 is read as the root mapping of
  // section keys.
  std::optional<Config> root() {
    Config c;
    if (d_.events.empty()) return c;  // a stream without a document
    bool ok = record(0, kSectionKeys, [&](std::size_t k, std::size_t v) {
      return with_section(c, k, [&](auto& section) { return read_section(section, v); });
    });
    if (!ok) return std::nullopt;
    return c;
  }

 private:
  // Goes through d_.resolve first, so an alias index reaches the event it refers to.
  const Event& at(std::size_t i) const { return d_.events[d_.resolve(i)]; }

  bool record(std::size_t i, std::span<const std::string_view> keys,
              const std::function<bool(std::size_t, std::size_t)>& read) {
    i = d_.resolve(i);
    const Event& e = d_.events[i];
    // A plain empty scalar stands for a null record and leaves every field as it is; any other
    // scalar fails.
    if (e.kind == EventKind::Scalar) return e.text.empty() && e.style == ScalarStyle::Plain;
    // A mapping flagged with repeated_key is left to the value-tree reading, which reports
    // duplicates.
    if (e.kind != EventKind::MappingStart || e.repeated_key) return false;
    std::vector<bool> filled(keys.size(), false);
    // The events between i+1 and e.end-1 alternate key and value; each event's end is the index
    // just past it and its nested events.
    for (std::size_t j = i + 1; j + 1 < e.end;) {
      const Event& key = at(j);
      if (key.kind != EventKind::Scalar) return false;
      // The raw event's end is used, not the resolved one, so an alias key skips only the alias
      // event and not its target.
      std::size_t v = d_.events[j].end;
      if (auto k = find_key(keys, key.text)) {
        // A known key given twice fails; unknown keys are not tracked at all.
        if (filled[*k]) return false;
        filled[*k] = true;
        if (!read(*k, v)) return false;
      }
      // As with the key, the raw event's end steps past an alias value without walking its target.
      j = d_.events[v].end;
    }
    return true;
  }

  template <class S>
  bool read_section(S& section, std::size_t i) {
    // The section is reset before reading, so a present but null section ends up with every field
    // at its default.
    section = S{};  // a present section starts from the field defaults
    const Record<S>& r = record_info<S>();
    auto keys = keys_of(r);
    return record(i, keys, [&](std::size_t k, std::size_t v) {
      // Visiting the member-pointer variant dereferences the matching member of section and picks
      // the value overload by that member's type.
      return std::visit([&](auto member) { return value(section.*member, at(v), r.fields[k]); },
                        r.fields[k].member);
    });
  }

  // Quoted or tagged scalars are never taken as null, booleans or numbers here.
  static bool untagged_plain(const Event& e) { return e.style == ScalarStyle::Plain && e.tag.empty(); }

  template <class S>
  bool value(std::string& out, const Event& e, const Field<S>&) {
    // Any scalar is taken as written, whatever its style or tag, e.g. a plain 8080 becomes "8080".
    if (e.kind != EventKind::Scalar) return false;
    out = e.text;
    return true;
  }

  template <class S>
  bool value(std::optional<std::string>& out, const Event& e, const Field<S>&) {
    if (e.kind != EventKind::Scalar) return false;
    // yaml::is_null_text decides what is null; a quoted or tagged scalar with that text stays a
    // string.
    if (untagged_plain(e) && yaml::is_null_text(e.text))
      out.reset();
    else
      out = e.text;
    return true;
  }

  template <class S>
  bool value(std::vector<std::string>& out, const Event& e, const Field<S>&) {
    out.clear();
    // A plain empty scalar gives an empty list.
    if (e.kind == EventKind::Scalar) return e.text.empty() && e.style == ScalarStyle::Plain;
    if (e.kind != EventKind::SequenceStart) return false;
    // The index of e is recovered from its address, since e was already resolved and its own
    // position is needed for the loop.
    std::size_t start = static_cast<std::size_t>(&e - d_.events.data());
    for (std::size_t j = start + 1; j + 1 < e.end; j = d_.events[j].end) {
      const Event& item = at(j);
      if (item.kind != EventKind::Scalar) return false;
      // Items that are aliases copy their text again; the value-tree reading reports the cap.
      if (d_.events[j].kind == EventKind::Alias && (alias_bytes_ += item.text.size()) > yaml::Limits{}.max_alias_bytes)
        return false;
      out.push_back(item.text);
    }
    return true;
  }

  template <class S>
  bool value(bool& out, const Event& e, const Field<S>&) {
    if (e.kind != EventKind::Scalar || !(untagged_plain(e) || e.tag == kBoolTag)) return false;
    auto b = event_bool(e.text);
    if (!b) return false;
    out = *b;
    return true;
  }

  template <class S>
  bool value(float& out, const Event& e, const Field<S>&) {
    if (e.kind != EventKind::Scalar || !(untagged_plain(e) || e.tag == kFloatTag)) return false;
    auto f = yaml::parse_float32(e.text);
    if (!f) return false;
    out = *f;
    return true;
  }

  template <class T, class S>
    requires is_unsigned_v<T>
  bool value(T& out, const Event& e, const Field<S>&) {
    // The text must parse as an integer that fits T; e.g. "-1" fails fits because it is negative.
    if (e.kind != EventKind::Scalar || !(untagged_plain(e) || e.tag == kIntTag)) return false;
    auto i = yaml::parse_integer(e.text);
    if (!i || !fits<T>(*i)) return false;
    out = static_cast<T>(i->magnitude);
    return true;
  }

  const Document& d_;
  // Summed over every list in the whole reading, not per list, and compared with the default alias
  // byte limit.
  std::size_t alias_bytes_ = 0;
};

// ---- the value-tree reading ------------------------------------------------

const Node& untag(const Node& n) { return n.kind == Node::Kind::Tagged ? untag(n.items.front()) : n; }

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Shortest round-trip digits in plain decimal notation, never with an exponent.
  char buffer[400];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed).ptr;
  std::string s(buffer, end);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Describes a node for error messages, e.g. "boolean `true`" or "string \"abc\"", after removing
// any tag.
std::string describe(const Node& node) {
  const Node& n = untag(node);
  switch (n.kind) {
    case Node::Kind::Null: return "unit value";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Kind::Int: return fmt::format("integer `{}`", n.integer.decimal());
    case Node::Kind::Float: return fmt::format("floating point `{}`", format_float(n.number));
    case Node::Kind::String: return "string " + text::debug_quoted(n.text);
    case Node::Kind::Sequence: return "sequence";
    default: return "map";
  }
}

// Builds the error with an empty second part, e.g. "invalid type: integer `1`, expected a string".
std::unexpected<yaml::Error> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(yaml::Error{fmt::format("invalid type: {}, expected {}", describe(n), expected), {}});
}

using Result = std::expected<void, yaml::Error>;

class TreeReading {
 public:
  // The first failing field stops the reading and its error is returned as is.
  std::expected<Config, yaml::Error> root(const Node& n) {
    Config c;
    auto r = record(n, "struct Config", kSectionKeys, [&](std::size_t k, const Node& v) {
      return with_section(c, k, [&](auto& section) { return read_section(section, v); });
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return c;
  }

 private:
  Result record(const Node& node, std::string_view name, std::span<const std::string_view> keys,
                const std::function<Result(std::size_t, const Node&)>& read) {
    const Node& n = untag(node);
    // A null node leaves every field unchanged: the defaults at the root, the reset values in a
    // section.
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Mapping) return invalid_type(n, name);
    std::vector<bool> filled(keys.size(), false);
    for (const yaml::Entry& entry : n.entries) {
      const Node& key = untag(entry.key);
      // Only string keys can name fields, so e.g. key 1 gives "invalid type: integer `1`, expected
      // field identifier".
      if (key.kind != Node::Kind::String) return invalid_type(key, "field identifier");
      auto k = find_key(keys, key.text);
      if (!k) continue;
      if (filled[*k]) return std::unexpected(yaml::Error{fmt::format("duplicate field `{}`", key.text), {}});
      filled[*k] = true;
      // The value is untagged before the field reads it, so only the inner node's kind matters.
      if (auto r = read(*k, untag(entry.value)); !r) return r;
    }
    return {};
  }

  template <class S>
  Result read_section(S& section, const Node& n) {
    section = S{};
    const Record<S>& r = record_info<S>();
    auto keys = keys_of(r);
    return record(n, r.name, keys, [&](std::size_t k, const Node& v) {
      return std::visit([&](auto member) { return value(section.*member, v, r.fields[k]); }, r.fields[k].member);
    });
  }

  template <class S>
  Result value(std::string& out, const Node& n, const Field<S>&) {
    // Only String nodes count; a plain 8080 is an Int node here and fails with "expected a
    // string".
    if (n.kind != Node::Kind::String) return invalid_type(n, "a string");
    out = n.text;
    return {};
  }

  template <class S>
  Result value(std::optional<std::string>& out, const Node& n, const Field<S>& f) {
    // Null clears the option; any other node must be a string.
    if (n.kind == Node::Kind::Null) {
      out.reset();
      return {};
    }
    std::string text;
    if (auto r = value(text, n, f); !r) return r;
    out = std::move(text);
    return {};
  }

  template <class S>
  Result value(std::vector<std::string>& out, const Node& n, const Field<S>& f) {
    out.clear();
    // Null gives an empty list; each item is untagged and must be a string.
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Sequence) return invalid_type(n, "a sequence");
    for (const Node& item : n.items) {
      std::string text;
      if (auto r = value(text, untag(item), f); !r) return r;
      out.push_back(std::move(text));
    }
    return {};
  }

  template <class S>
  Result value(bool& out, const Node& n, const Field<S>&) {
    if (n.kind != Node::Kind::Bool) return invalid_type(n, "a boolean");
    out = n.boolean;
    return {};
  }

  template <class S>
  Result value(float& out, const Node& n, const Field<S>&) {
    if (n.kind == Node::Kind::Float) {
      // Rounded once from the text; only a hex, octal or binary number under a float tag has no decimal text.
      out = yaml::parse_float32(n.text).value_or(nearest_f32(n.integer));
    } else if (n.kind == Node::Kind::Int) {
      // An integer in a float field is converted, e.g. temperature: 1 gives 1.0f.
      out = nearest_f32(n.integer);
    } else {
      return invalid_type(n, "f32");
    }
    return {};
  }

  template <class T, class S>
    requires is_unsigned_v<T>
  Result value(T& out, const Node& n, const Field<S>& f) {
    // The non-integer error names the field's type, e.g. "expected u64".
    if (n.kind != Node::Kind::Int) return invalid_type(n, f.int_name);
    // An integer out of range gives "invalid value", e.g. "invalid value: integer `300`, expected
    // u8".
    if (!fits<T>(n.integer))
      return std::unexpected(
          yaml::Error{fmt::format("invalid value: {}, expected {}", describe(n), f.int_name), {}});
    out = static_cast<T>(n.integer.magnitude);
    return {};
  }
};

}  // namespace

// Checks directives, reads the events once, and returns the event reading's result when it
// succeeds; otherwise it builds the tree, resolves merges and returns the value-tree reading's
// result or error.
std::expected<Config, yaml::Error> Config::deserialize(std::string_view text) {
  if (auto r = yaml::check_directives(text); !r) return std::unexpected(std::move(r.error()));
  // Both readings parse the same text the same way, so a parse failure is the
  // value-tree reading's outcome as well.
  auto document = yaml::read_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // A successful event reading returns without building the value tree.
  if (auto config = EventReading(*document).root()) return std::move(*config);
  auto tree = yaml::load_tree(*document);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Merges are resolved only for the value-tree reading, before its fields are read.
  if (auto r = yaml::resolve_merges(*tree); !r) return std::unexpected(std::move(r.error()));
  return TreeReading().root(*tree);
}

}  // namespace tarnwick::config
