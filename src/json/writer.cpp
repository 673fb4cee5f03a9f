/*
 * Appends the JSON spelling of strings, integers, floats, booleans and null to a caller's string.
 * Strings are copied in plain runs found by the sixteen-byte scanner, and each byte where a run
 * stops is replaced through an escape table. Floats take their shortest round-trip digits from
 * to_chars and are then laid out in plain or exponent form, depending on an exponent window that
 * differs between float and double.
 */
#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "json/scan.hpp"

namespace tarnwick::json {

namespace {

// 0: copied as is; otherwise the letter after the backslash, or 'u' for \u00xx.
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

// Lays out the shortest round-trip digits of v. to_chars in scientific form
// gives them together with the decimal exponent; the notation is chosen here.
template <typename Float>
void write_float(std::string& out, Float v, int plain_min, int plain_max) {
  // Infinities and NaN have no JSON spelling, so they are written as null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Zero takes its own path so a negative zero keeps its sign and both zeros get a fraction.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  char digits[24];
  std::size_t n = 0;
  // The digits are gathered without the point, so 1.25e+02 gives the digits 125 with exponent 2.
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
    if (sci[pos] != '.') digits[n++] = sci[pos];
  }
  int exp = 0;
  // The exponent follows "e" with its sign; from_chars does not take "+".
  std::size_t epos = pos + 1;
  bool neg_exp = sci[epos] == '-';
  std::from_chars(sci.data() + epos + 1, sci.data() + sci.size(), exp);
  if (neg_exp) exp = -exp;

  std::string_view d(digits, n);
  // Inside the window the point moves by exp: 125 with exp 2 gives 125.0, with exp 0 gives 1.25,
  // and with exp -3 gives 0.00125.
  if (exp >= plain_min && exp <= plain_max) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += d;
    } else if (n <= static_cast<std::size_t>(exp) + 1) {
      out += d;
      out.append(static_cast<std::size_t>(exp) + 1 - n, '0');
      out += ".0";
    } else {
      out += d.substr(0, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out += d.substr(static_cast<std::size_t>(exp) + 1);
    }
    return;
  }
  // Outside the window one digit leads and the exponent always carries its sign, as in 1.25e+20.
  out.push_back(d[0]);
  if (n > 1) {
    out.push_back('.');
    out += d.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char ebuf[8];
  auto eres = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
  out.append(ebuf, eres.ptr);
}

template <typename Int>
void write_int(std::string& out, Int v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // Reserves room for the unescaped text plus its two quotes; escapes may still grow the string
  // past that.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  for (;;) {
    // Message texts are long and mostly plain: skip whole runs at a time.
    const char* q = find_quote_backslash_or_control(p, end);
    out.append(p, q);
    if (q == end) break;
    const auto c = static_cast<unsigned char>(*q);
    const char e = kEscape[c];
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      out += "00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    p = q + 1;
  }
  out.push_back('"');
}

// float and double keep plain notation over different exponent ranges.
void write_f32(std::string& out, float v) { write_float(out, v, -6, 12); }

void write_f64(std::string& out, double v) { write_float(out, v, -5, 15); }

void write_i64(std::string& out, std::int64_t v) { write_int(out, v); }

void write_u64(std::string& out, std::uint64_t v) { write_int(out, v); }

void write_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void write_null(std::string& out) { out += "null"; }

}  // namespace tarnwick::json
