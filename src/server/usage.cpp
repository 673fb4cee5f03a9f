#include "server/usage.hpp"

#include "json/reader.hpp"

namespace tarnwick::server {

namespace {

using json::Reader;

// One value read through, checked as a whole JSON reading checks it (nesting
// budget, escapes, UTF-8, number ranges) and kept nowhere, so that a whole
// answer is scanned without building its tree.
bool skip(Reader& r);

// The members of an object; `on_member(key)` reads each value. The last of
// repeated keys wins, as in a decoded object.
template <class OnMember>
bool members(Reader& r, OnMember&& on_member) {
  if (!r.begin_object()) return false;
  bool first = true;
  for (;;) {
    const int k = r.next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    const std::string_view key = r.key();
    if (!r.member_colon() || !on_member(key)) return false;
  }
  r.end_object();
  return true;
}

// `empty` tells whether the array had no element.
bool skip_array(Reader& r, bool& empty) {
  if (!r.begin_array()) return false;
  empty = true;
  bool first = true;
  for (;;) {
    const int e = r.next_element(first);
    if (e < 0) return false;
    if (e == 0) break;
    empty = false;
    if (!skip(r)) return false;
  }
  r.end_array();
  return true;
}

bool skip_array(Reader& r) {
  bool empty = true;
  return skip_array(r, empty);
}

bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

bool skip(Reader& r) {
  const int c = r.peek();
  if (c == '"') return r.check_string();
  if (c == '{') return members(r, [&](std::string_view) { return skip(r); });
  if (c == '[') return skip_array(r);
  if (c == 'n') return r.read_null();
  if (c == 't' || c == 'f') {
    bool b = false;
    return r.read_bool(b);
  }
  json::Number n;
  if (is_number_start(c)) return r.read_number(n);
  // The end, or no value: the reader's own fault for it.
  return r.check_value();
}

// A token number: a non-negative integer, else none.
bool token_count(Reader& r, std::optional<std::uint64_t>& out) {
  out.reset();
  if (!is_number_start(r.peek())) return skip(r);
  json::Number n;
  if (!r.read_number(n)) return false;
  if (n.kind == json::Number::Kind::Unsigned) out = n.u;
  return true;
}

bool usage_member(Reader& r, UsageFields& fields) {
  fields.object = false;
  fields.prompt.reset();
  fields.completion.reset();
  if (r.peek() != '{') return skip(r);
  fields.object = true;
  return members(r, [&](std::string_view key) {
    if (key == "prompt_tokens") return token_count(r, fields.prompt);
    if (key == "completion_tokens") return token_count(r, fields.completion);
    return skip(r);
  });
}

bool choices_member(Reader& r, UsageFields& fields) {
  fields.no_choices = false;
  if (r.peek() != '[') return skip(r);
  return skip_array(r, fields.no_choices);
}

}  // namespace

std::optional<UsageFields> scan_usage(std::string_view text) {
  Reader r(text);
  UsageFields fields;
  const bool read = r.peek() == '{' ? members(r,
                                              [&](std::string_view key) {
                                                if (key == "usage") return usage_member(r, fields);
                                                if (key == "choices") return choices_member(r, fields);
                                                return skip(r);
                                              })
                                    : skip(r);
  if (!read || r.peek() != Reader::kEnd) return std::nullopt;
  return fields;
}

std::optional<UsageTokens> read_usage(std::string_view body) {
  const std::optional<UsageFields> fields = scan_usage(body);
  if (!fields) return std::nullopt;
  return UsageTokens{fields->prompt.value_or(0), fields->completion.value_or(0)};
}

}  // namespace tarnwick::server
