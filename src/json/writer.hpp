// Compact JSON writing: the fixed string escapes and the number spellings that
// every request the proxy sends is built from. Everything appends to a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::json {

// s in double quotes. Escapes only the quotation mark, the backslash and
// U+0000..U+001F (\b \t \n \f \r, else \u00xx in lower-case hex); "/",
// U+007F and non-ASCII bytes are copied as they are.
void write_string(std::string& out, std::string_view s);

// The shortest digits that read back as the same float, in plain notation
// when the decimal exponent lies in -6..12 ("1.0", "0.7", "250.0"), else in
// exponent notation with a signed exponent ("1e-7", "1.5e+13"). Zero is
// "0.0" or "-0.0"; infinities and NaN are written as null.
void write_f32(std::string& out, float v);

// Like write_f32 for doubles: up to 17 digits, plain notation for decimal
// exponents -5..15, exponents of up to three digits.
void write_f64(std::string& out, double v);

void write_i64(std::string& out, std::int64_t v);
void write_u64(std::string& out, std::uint64_t v);
void write_bool(std::string& out, bool v);
void write_null(std::string& out);

// Puts the commas between members and elements so callers only say what
// comes next. Keys are written with write_string's escapes.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() { return open('{'); }
  Writer& end_object() { return close('}'); }
  Writer& begin_array() { return open('['); }
  Writer& end_array() { return close(']'); }

  // Starts a member; the next call writes its value.
  Writer& key(std::string_view k) {
    separate();
    write_string(out_, k);
    out_.push_back(':');
    return *this;
  }

  Writer& string(std::string_view s) { return value(write_string, s); }
  Writer& f32(float v) { return value(write_f32, v); }
  Writer& f64(double v) { return value(write_f64, v); }
  Writer& i64(std::int64_t v) { return value(write_i64, v); }
  Writer& u64(std::uint64_t v) { return value(write_u64, v); }
  Writer& boolean(bool v) { return value(write_bool, v); }
  Writer& null() {
    separate();
    write_null(out_);
    need_comma_ = true;
    return *this;
  }

  // For values written by other code straight into out(): call before.
  Writer& raw_value() {
    separate();
    need_comma_ = true;
    return *this;
  }

  std::string& out() { return out_; }

 private:
  // A comma is due before anything that follows a complete value; after an
  // opening bracket or a key nothing is due.
  void separate() {
    if (need_comma_) out_.push_back(',');
    need_comma_ = false;
  }
  Writer& open(char c) {
    separate();
    out_.push_back(c);
    return *this;
  }
  Writer& close(char c) {
    out_.push_back(c);
    need_comma_ = true;
    return *this;
  }
  template <typename F, typename T>
  Writer& value(F f, T v) {
    separate();
    f(out_, v);
    need_comma_ = true;
    return *this;
  }

  std::string& out_;
  bool need_comma_ = false;
};

}  // namespace tarnwick::json
