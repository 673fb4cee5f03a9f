// A pull reader over the bytes of one JSON text. It keeps the position, the
// field path of the place being read and the nesting budget, and stops at
// the first fault, which it keeps as a JsonReadError. Typed readers drive
// it token by token; unknown values are skipped for well-formedness only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace tarnwick::json {

// Arrays and objects that may stand inside one another in decoded values,
// plus one: opening the JSON_MAX_DEPTH-th level is a fault.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// A number as read. An integer has no fraction and no exponent and lies in
// -2^63 .. 2^64-1; every other number is a double.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative (always < 0)
  double d = 0;         // Float
};

// "integer `5`", "floating point `1e+20`", "string \"a\\\"b\"" and so on: the
// description of a value met where another kind was expected.
std::string describe_number(const Number& n);
std::string describe_string(std::string_view s);

class Reader {
 public:
  static constexpr int kEnd = -1;

  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- Looking ahead ------------------------------------------------------

  // Skips whitespace (space, tab, line feed, carriage return) and returns
  // the next byte without taking it, or kEnd.
  int peek() {
    skip_ws();
    return pos_ < end_ ? static_cast<unsigned char>(*pos_) : kEnd;
  }
  std::size_t offset() const { return static_cast<std::size_t>(pos_ - begin_); }

  // --- Scalars: each expects peek() to have shown the value's first byte ---

  // A string value, escapes resolved, checked for UTF-8. Replaces out.
  bool read_string(std::string& out);
  // The same checks as read_string, keeping nothing.
  bool check_string();
  bool read_number(Number& out);
  bool read_null();
  bool read_bool(bool& out);

  // --- Whole values ---------------------------------------------------------

  // Any value into out; spends the budget and keeps the path like the typed
  // readers. The last of repeated object keys wins.
  bool read_value(Value& out);
  // The same reading without keeping anything.
  bool check_value();
  // Well-formedness only: no budget, no UTF-8 or surrogate checks, no
  // number ranges, no path below the current place. Iterative.
  bool skip_value();

  // --- Containers -----------------------------------------------------------
  // begin_* take the opening bracket that peek() showed and spend one level.
  // next_* return 1 when a member or element follows (a member's key is then
  // read and available as key()), 0 when the closing bracket is next (left
  // for end_*), and -1 on a fault. `first` starts true for each container.

  bool begin_object();
  int next_key(bool& first);
  std::string_view key() const { return key_; }
  // The colon after a key; call after push_key() so a fault carries the key.
  bool member_colon();
  void end_object();

  bool begin_array();
  int next_element(bool& first);
  void end_array();
  // The end of an array that holds a fixed number of values, after the last
  // one: its closing bracket, or "trailing characters" at an extra value.
  bool end_fixed_array();

  // Whole containers: on_key(key) sees each key before its value is read
  // (false stops with the fault it set), then on_value() reads the value
  // with the key on the path; element(i) reads element i with its index on
  // the path. Both start at the bracket that peek() showed.
  template <typename Key, typename Member>
  bool read_members(Key&& on_key, Member&& on_value);
  template <typename Element>
  bool read_elements(Element&& element);

  // --- Field path -----------------------------------------------------------

  void push_key();      // the key last read
  void push_variant();  // the key last read, as the variant of an enum
  void push_index(std::uint64_t index);
  void pop() { frames_.pop_back(); }

  // --- Faults ---------------------------------------------------------------
  // Each sets the fault (path taken from the current place) and returns
  // false, so readers can `return r.fail_...(...)`.

  // A data fault at the current offset.
  bool fail_data(std::string message);
  // "invalid type: {found}, expected {expected}" for the value that peek()
  // showed: just past it when scalar (the scalar is read first, so its own
  // faults come first), just before it when an array or object.
  bool fail_invalid_type(std::string_view expected);
  // A data fault whose position is fixed later by the enclosing record
  // (fix_position), as for faults that are only known once a value is whole.
  bool fail_data_unplaced(std::string message);
  // Places an unplaced fault just past the whitespace that follows and past
  // `close` when it comes next.
  void fix_position(char close);
  // A syntax fault just past the byte at the current offset (or at the end).
  bool fail_syntax_past(const char* message);

  const JsonReadError& error() const { return error_; }
  // The fault; one still unplaced is placed at the current offset.
  JsonReadError take_error();

 private:
  struct Frame {
    PathSegment::Kind kind;
    bool escaped;  // the key has escapes: decode it again for the path
    std::size_t key_offset;
    std::size_t key_size;
    std::uint64_t index;
  };

  // Paths are rarely deep: one allocation instead of a doubling series.
  void reserve_frames();

  void skip_ws() {
    while (pos_ < end_) {
      const char c = *pos_;
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool fail_at(JsonReadError::Kind kind, const char* message, const char* at, bool no_key);
  bool fail_at(JsonReadError::Kind kind, std::string message, const char* at, bool no_key);
  bool syntax_past(const char* message, bool no_key = false);
  bool syntax_end(const char* message, bool no_key = false);
  void place(const char* at);

  // Decodes the string whose opening quote is at pos_ into out, appending
  // (out may be null). With check off, nothing but well-formedness is tested.
  template <bool Check>
  bool scan_string(std::string* out);
  bool read_key();
  bool hex4(unsigned& out);
  bool escape(std::string* out, bool check);
  bool scan_number(Number* out);
  bool literal(const char* word, std::size_t size);
  template <bool Keep>
  bool read_any(Value* out);

  const char* begin_;
  const char* pos_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string_view key_;
  const char* key_start_ = nullptr;  // first byte after the key's opening quote
  std::size_t key_raw_size_ = 0;  // bytes between the key's quotes
  bool key_escaped_ = false;
  bool key_mode_ = false;  // faults inside a key string are placed under NoKey
  std::string key_buf_;
  std::string scratch_;
  std::vector<Frame> frames_;
  std::vector<char> skip_stack_;
  bool unplaced_ = false;
  JsonReadError error_;
};

template <typename Key, typename Member>
bool Reader::read_members(Key&& on_key, Member&& on_value) {
  if (!begin_object()) return false;
  bool first = true;
  for (;;) {
    const int k = next_key(first);
    if (k < 0) return false;
    if (k == 0) break;
    if (!on_key(key())) return false;
    push_key();
    if (!member_colon() || !on_value()) return false;
    pop();
  }
  end_object();
  return true;
}

template <typename Element>
bool Reader::read_elements(Element&& element) {
  if (!begin_array()) return false;
  bool first = true;
  for (std::uint64_t i = 0;; ++i) {
    const int e = next_element(first);
    if (e < 0) return false;
    if (e == 0) break;
    push_index(i);
    if (!element(i)) return false;
    pop();
  }
  end_array();
  return true;
}

// Reads one whole JSON text as a Value: only whitespace may follow.
std::expected<Value, JsonReadError> parse_value(std::string_view text);

}  // namespace tarnwick::json
