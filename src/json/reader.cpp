/*
 * Reads JSON text in place through a Reader cursor, pos_, running from begin_ to end_. It offers
 * scalar readers, container steps that callers drive (begin, next, end), a Value builder with a
 * validate-only twin, and a stack-based skipper. Every fault goes through fail_at, which replaces
 * any earlier fault, copies the frames_ stack of keys and indices into the field path, and turns
 * the byte position into a line and column. Keys are stored as offsets into the source, so a path
 * is decoded only when a fault is reported. parse_value reads one value and rejects anything after
 * it.
 */
#include "json/reader.hpp"

#include "text/ascii.hpp"
#include "text/utf8.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "json/scan.hpp"
#include "json/writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Like find_quote_backslash_or_control, and stopping at bytes >= 0x80 too,
// within the first sixteen bytes: for keys, short and almost always ASCII.
const char* find_key_end(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen bytes are tested at once only when that many remain; the byte loop below then covers
  // whatever follows from p.
  if (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: control bytes and every byte >= 0x80 are below 0x20.
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')),
                                                _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                                   _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
    const int mask = _mm_movemask_epi8(m);
    // The lowest set bit of the mask is the first stopping byte in the block.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// The byte an escape letter stands for, for the one-letter escapes.
constexpr std::array<char, 256> kPlainEscape = [] {
  // Bytes left zero are not one-letter escapes; 'u' is among them, since it needs the four-digit
  // path.
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

using text::append_utf8;
using text::hex_value;

// Callers guarantee four hex digits at p; none is checked.
unsigned hex4_unchecked(const char* p) {
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) n = n * 16 + static_cast<unsigned>(hex_value(p[i]));
  return n;
}

// Decodes a key's bytes (between its quotes) that were read and checked
// before, so no fault can arise; used only to print a path.
std::string decode_checked(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    const char e = raw[++i];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp = hex4_unchecked(raw.data() + i + 1);
        i += 4;
        if (cp >= 0xd800 && cp < 0xdc00) {
          const unsigned lo = hex4_unchecked(raw.data() + i + 3);
          i += 6;
          cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
        }
        append_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // " \ /
    }
  }
  return out;
}

// Parses the decimal exponent after 'e', saturating far beyond any double.
long long exponent_of(const char* p, const char* end) {
  bool neg = false;
  if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  long long e = 0;
  // Capping at 1e9 keeps e * 10 within long long however many digits follow.
  for (; p < end && is_digit(*p); ++p) e = std::min(e * 10 + (*p - '0'), 1'000'000'000LL);
  return neg ? -e : e;
}

// Whether a number that from_chars could not represent is too large (as
// opposed to too small, which reads as zero): the decimal exponent of its
// first significant digit decides.
bool overflows(const char* start, const char* end) {
  // magnitude is the decimal exponent of the first significant digit: "123.4e5" gives 2 + 5 = 7
  // and overflows; "0.00123e-400" gives -3 - 400 and reads as zero.
  const char* p = start;
  if (*p == '-') ++p;
  long long magnitude = 0;
  if (*p != '0') {
    const char* q = p;
    while (q < end && is_digit(*q)) ++q;
    magnitude = (q - p) - 1;
    p = q;
  } else {
    // q - p counts the point and the zeros after it, so 0.001 gives -3; when only zeros follow,
    // magnitude stays 0.
    ++p;
    magnitude = 0;
    if (p < end && *p == '.') {
      const char* q = p + 1;
      while (q < end && *q == '0') ++q;
      if (q < end && is_digit(*q)) magnitude = -(q - p);
      p = q;
    }
  }
  while (p < end && *p != 'e' && *p != 'E') ++p;
  if (p < end) magnitude += exponent_of(p + 1, end);
  // Reached only after from_chars reported out of range, so a positive magnitude means too large
  // and anything else too small.
  return magnitude > 0;
}

}  // namespace

// Gives integer `5` or integer `-5`; a float shows write_f64's text inside the same back-quotes.
std::string describe_number(const Number& n) {
  std::string out;
  switch (n.kind) {
    case Number::Kind::Unsigned:
      out = "integer `";
      write_u64(out, n.u);
      break;
    case Number::Kind::Negative:
      out = "integer `";
      write_i64(out, n.i);
      break;
    case Number::Kind::Float:
      out = "floating point `";
      write_f64(out, n.d);
      break;
  }
  out.push_back('`');
  return out;
}

std::string describe_string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "string \"";
  const auto unicode = [&](unsigned cp) {
    out += "\\u{";
    bool any = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned d = (cp >> shift) & 0xf;
      if (d != 0 || any || shift == 0) {
        out.push_back(kHex[d]);
        any = true;
      }
    }
    out.push_back('}');
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        // U+0080..U+009F are encoded as 0xC2 and a byte equal to the code point, so that second
        // byte is printed and skipped.
        if (c < 0x20 || c == 0x7f) {
          unicode(c);
        } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
          // C1 controls U+0080..U+009F.
          unicode(static_cast<unsigned char>(s[++i]));
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

// --- Faults -----------------------------------------------------------------

void Reader::place(const char* at) {
  // Lines count from 1 and the column is the byte distance from the line start to at; callers pass
  // the position just past the offending byte, so a fault at a line's first byte reports column 1.
  std::uint64_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_;;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(at - p));
    if (nl == nullptr) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = p;
  }
  error_.line = line;
  error_.column = static_cast<std::uint64_t>(at - line_start);
}

// Always returns false, so a failing step can end with return fail_at(...). Each call replaces the
// previous fault's kind, message, path and position.
bool Reader::fail_at(JsonReadError::Kind kind, std::string message, const char* at, bool no_key) {
  // A null position leaves line and column for take_error or fix_position to fill from pos_ later.
  unplaced_ = at == nullptr;
  error_.kind = kind;
  error_.message = std::move(message);
  error_.path.clear();
  error_.path.reserve(frames_.size() + 1);
  for (const Frame& f : frames_) {
    PathSegment seg;
    seg.kind = f.kind;
    if (f.kind == PathSegment::Kind::Index) {
      seg.index = f.index;
    } else {
      // The key is re-read from the source through its saved offset and raw length; escaped keys
      // are decoded again.
      const std::string_view raw(begin_ + f.key_offset, f.key_size);
      seg.text = f.escaped ? decode_checked(raw) : std::string(raw);
    }
    error_.path.push_back(std::move(seg));
  }
  // no_key marks a fault between members or inside a key; the NoKey segment prints as "?".
  if (no_key) error_.path.push_back(PathSegment{});
  if (at != nullptr) {
    place(at);
  } else {
    error_.line = error_.column = 0;
  }
  return false;
}

bool Reader::fail_at(JsonReadError::Kind kind, const char* message, const char* at, bool no_key) {
  return fail_at(kind, std::string(message), at, no_key);
}

// Points one byte past pos_, at the byte that broke the syntax, clamped to the end of the text.
bool Reader::syntax_past(const char* message, bool no_key) {
  return fail_at(JsonReadError::Kind::Syntax, message, pos_ < end_ ? pos_ + 1 : end_, no_key);
}

bool Reader::syntax_end(const char* message, bool no_key) {
  pos_ = end_;
  return fail_at(JsonReadError::Kind::Syntax, message, end_, no_key);
}

bool Reader::fail_syntax_past(const char* message) { return syntax_past(message); }

// Data faults point at pos_ itself, not one byte past it.
bool Reader::fail_data(std::string message) {
  return fail_at(JsonReadError::Kind::Data, std::move(message), pos_, false);
}

bool Reader::fail_data_unplaced(std::string message) {
  return fail_at(JsonReadError::Kind::Data, std::move(message), nullptr, false);
}

// Places a still unplaced fault after the closing byte close, skipping whitespace before it; an
// already placed fault keeps its position.
void Reader::fix_position(char close) {
  if (!unplaced_) return;
  skip_ws();
  if (pos_ < end_ && *pos_ == close) ++pos_;
  place(pos_);
  unplaced_ = false;
}

// A fault still unplaced is placed at pos_ before the fault is moved out.
JsonReadError Reader::take_error() {
  if (unplaced_) {
    place(pos_);
    unplaced_ = false;
  }
  return std::move(error_);
}

// Reads the value at pos_ to describe it, so pos_ ends after a scalar, while a list or map is
// named by its opening byte and not consumed. A malformed value reports its syntax fault instead,
// e.g. "invalid type: string \"x\", expected a number" only for well-formed text.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case '"':
      scratch_.clear();
      if (!scan_string<true>(&scratch_)) return false;
      found = describe_string(scratch_);
      break;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!scan_number(&n)) return false;
      found = describe_number(n);
      break;
    }
    case 'n':
      if (!literal("null", 4)) return false;
      found = "null";
      break;
    case 't':
      if (!literal("true", 4)) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!literal("false", 5)) return false;
      found = "boolean `false`";
      break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    case kEnd: return syntax_end("EOF while parsing a value");
    default: return syntax_past("expected value");
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_data(std::move(message));
}

// --- Strings ----------------------------------------------------------------

bool Reader::hex4(unsigned& out) {
  // Fewer than four bytes left counts as the string ending early; a bad digit is placed just past
  // itself.
  if (end_ - pos_ < 4) return syntax_end("EOF while parsing a string", key_mode_);
  unsigned n = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_value(pos_[i]);
    if (d < 0) return fail_at(JsonReadError::Kind::Syntax, "invalid escape", pos_ + i + 1, key_mode_);
    n = n * 16 + static_cast<unsigned>(d);
  }
  pos_ += 4;
  out = n;
  return true;
}

// pos_ is just past the backslash.
bool Reader::escape(std::string* out, bool check) {
  if (pos_ == end_) return syntax_end("EOF while parsing a string", key_mode_);
  const char e = *pos_++;
  if (e != 'u') {
    // Letters with a table entry stand for one byte; any other letter but 'u' is a fault placed
    // just past it.
    const char plain = kPlainEscape[static_cast<unsigned char>(e)];
    if (plain == 0) return fail_at(JsonReadError::Kind::Syntax, "invalid escape", pos_, key_mode_);
    if (check && out != nullptr) out->push_back(plain);
    return true;
  }
  unsigned cp = 0;
  if (!hex4(cp)) return false;
  // Without check only the four hex digits are validated: surrogate pairing is not examined and
  // nothing is appended.
  if (!check) return true;
  if (cp >= 0xdc00 && cp <= 0xdfff) {
    return fail_at(JsonReadError::Kind::Syntax, "lone leading surrogate in hex escape", pos_, key_mode_);
  }
  if (cp >= 0xd800 && cp <= 0xdbff) {
    for (const char want : {'\\', 'u'}) {
      if (pos_ == end_) return syntax_end("EOF while parsing a string", key_mode_);
      if (*pos_ != want) return syntax_past("unexpected end of hex escape", key_mode_);
      ++pos_;
    }
    unsigned lo = 0;
    if (!hex4(lo)) return false;
    if (lo < 0xdc00 || lo > 0xdfff) {
      return fail_at(JsonReadError::Kind::Syntax, "lone leading surrogate in hex escape", pos_, key_mode_);
    }
    cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
  }
  if (out != nullptr) append_utf8(*out, cp);
  return true;
}

template <bool Check>
bool Reader::scan_string(std::string* out) {
  // pos_ is on the opening quote; run marks the first byte not yet copied to out.
  const char* p = pos_ + 1;
  const char* run = p;
  bool bad_utf8 = false;
  for (;;) {
    // A run of bytes that stand for themselves; UTF-8 is checked per run,
    // since a sequence cannot reach across the ASCII byte that ends it.
    p = find_quote_backslash_or_control(p, end_);
    if constexpr (Check) {
      if (!bad_utf8) bad_utf8 = !text::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p - run)));
    }
    if (p == end_) return syntax_end("EOF while parsing a string", key_mode_);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (Check) {
        if (out != nullptr) out->append(run, p);
      }
      pos_ = p + 1;
      // Invalid UTF-8 anywhere in the string is reported only once the closing quote is reached,
      // placed just past it.
      if (bad_utf8) {
        return fail_at(JsonReadError::Kind::Syntax, "invalid unicode code point", pos_, key_mode_);
      }
      return true;
    }
    if (c == '\\') {
      if constexpr (Check) {
        if (out != nullptr) out->append(run, p);
      }
      // One-letter escapes are handled inline; 'u', unknown letters and a backslash at the very
      // end go through escape() for their checks and faults.
      const char plain = p + 1 < end_ ? kPlainEscape[static_cast<unsigned char>(p[1])] : 0;
      if (plain != 0) {
        if constexpr (Check) {
          if (out != nullptr) out->push_back(plain);
        }
        p += 2;
      } else {
        pos_ = p + 1;
        if (!escape(out, Check)) return false;
        p = pos_;
      }
      run = p;
      continue;
    }
    // Any other stop is reported as a control character, pointing just past it.
    pos_ = p;
    return syntax_past("control character (\\u0000-\\u001F) found while parsing a string", key_mode_);
  }
}

bool Reader::read_string(std::string& out) {
  out.clear();
  return scan_string<true>(&out);
}

bool Reader::check_string() { return scan_string<true>(nullptr); }

// key_start_ and key_raw_size_ locate the raw bytes between the quotes, so push_key can record the
// key as an offset.
bool Reader::read_key() {
  const char* start = pos_ + 1;
  key_start_ = start;
  // Most keys are short plain ASCII: view them in place.
  if (const char* p = find_key_end(start, end_); p < end_ && *p == '"') {
    // key_ views the source text itself here, so no copy is made.
    key_ = std::string_view(start, static_cast<std::size_t>(p - start));
    key_raw_size_ = key_.size();
    key_escaped_ = false;
    pos_ = p + 1;
    return true;
  }
  // Otherwise the whole key is scanned again from its opening quote and decoded into key_buf_;
  // key_ then views key_buf_, which the next slow read overwrites.
  key_buf_.clear();
  // While set, faults inside the key add a NoKey segment to the path.
  key_mode_ = true;
  const bool ok = scan_string<true>(&key_buf_);
  key_mode_ = false;
  if (!ok) return false;
  key_ = key_buf_;
  // The raw size excludes both quotes: pos_ is already past the closing one.
  key_raw_size_ = static_cast<std::size_t>(pos_ - 1 - start);
  key_escaped_ = true;
  return true;
}

// --- Numbers and literals ---------------------------------------------------

bool Reader::scan_number(Number* out) {
  // Accepts an optional '-', then 0 or a digit run not starting with 0, an optional fraction and
  // an optional signed exponent; "01", "1." and "1e" fail, and "-" alone ends early.
  const char* const start = pos_;
  const char* p = pos_;
  const bool neg = *p == '-';
  if (neg && ++p == end_) return syntax_end("EOF while parsing a value");
  std::uint64_t mant = 0;
  bool big = false;
  const auto invalid = [&](const char* at) {
    return fail_at(JsonReadError::Kind::Syntax, "invalid number", at < end_ ? at + 1 : end_, false);
  };
  if (*p == '0') {
    ++p;
    if (p < end_ && is_digit(*p)) return invalid(p);
  } else if (is_digit(*p)) {
    for (; p < end_ && is_digit(*p); ++p) {
      const auto d = static_cast<std::uint64_t>(*p - '0');
      // big is set once another digit would pass UINT64_MAX: 18446744073709551615 still fits,
      // 18446744073709551616 becomes a double.
      if (!big && mant > (std::numeric_limits<std::uint64_t>::max() - d) / 10) big = true;
      if (!big) mant = mant * 10 + d;
    }
  } else {
    return invalid(p);
  }
  bool fraction = false;
  if (p < end_ && *p == '.') {
    ++p;
    if (p == end_ || !is_digit(*p)) return invalid(p);
    while (p < end_ && is_digit(*p)) ++p;
    fraction = true;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p == end_ || !is_digit(*p)) return invalid(p);
    while (p < end_ && is_digit(*p)) ++p;
    fraction = true;
  }
  pos_ = p;
  // With no output only the syntax is checked and from_chars never runs.
  if (out == nullptr) return true;
  if (!fraction && !big) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    // Plain integers stay exact: non-negative ones and -0 as Unsigned, negatives down to -2^63 as
    // Negative. Anything larger, or with a fraction or exponent, becomes a double.
    if (!neg || mant == 0) {
      out->kind = Number::Kind::Unsigned;
      out->u = mant;
      return true;
    }
    if (mant <= kMinMagnitude) {
      out->kind = Number::Kind::Negative;
      // -2^63 has no positive int64 counterpart to negate, so it is produced directly.
      out->i = mant == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(mant);
      return true;
    }
  }
  double d = 0;
  const auto res = std::from_chars(start, p, d);
  // Out of range: too large is a fault placed after the number, too small becomes zero with the
  // number's sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (overflows(start, p)) {
      return fail_at(JsonReadError::Kind::Syntax, "number out of range", p, false);
    }
    d = neg ? -0.0 : 0.0;
  }
  out->kind = Number::Kind::Float;
  out->d = d;
  return true;
}

// The first byte was matched by the caller's dispatch, so comparison starts at index 1; a mismatch
// is placed just past the wrong byte.
bool Reader::literal(const char* word, std::size_t size) {
  for (std::size_t i = 1; i < size; ++i) {
    if (static_cast<std::size_t>(end_ - pos_) <= i) return syntax_end("EOF while parsing a value");
    if (pos_[i] != word[i]) {
      return fail_at(JsonReadError::Kind::Syntax, "expected ident", pos_ + i + 1, false);
    }
  }
  pos_ += size;
  return true;
}

bool Reader::read_number(Number& out) { return scan_number(&out); }

bool Reader::read_null() { return literal("null", 4); }

// The first byte picks the literal, so pos_ must be on 't' or 'f'.
bool Reader::read_bool(bool& out) {
  out = *pos_ == 't';
  return out ? literal("true", 4) : literal("false", 5);
}

// --- Containers -------------------------------------------------------------

bool Reader::begin_object() {
  // Lists and maps share one depth count; entering fails once depth_ + 1 reaches JSON_MAX_DEPTH.
  if (depth_ + 1 >= JSON_MAX_DEPTH) return syntax_past("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// Returns 1 with the key in key_, 0 at '}' without consuming it, or -1 after recording a fault;
// the faults here carry a NoKey segment, since they fall between members.
int Reader::next_key(bool& first) {
  int c = peek();
  if (c == kEnd) return syntax_end("EOF while parsing an object", true), -1;
  if (c == '}') return 0;
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = peek();
    if (c == '}') return syntax_past("trailing comma", true), -1;
    if (c == kEnd) return syntax_end("EOF while parsing an object", true), -1;
  } else {
    return syntax_past("expected `,` or `}`", true), -1;
  }
  if (c != '"') return syntax_past("key must be a string", true), -1;
  return read_key() ? 1 : -1;
}

bool Reader::member_colon() {
  const int c = peek();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c == kEnd) return syntax_end("EOF while parsing an object");
  return syntax_past("expected `:`");
}

// Steps over the '}' or ']' that the caller's last peek saw and leaves one level of nesting;
// end_array shares it since both closings are handled alike.
void Reader::end_object() {
  skip_ws();
  ++pos_;
  --depth_;
}

bool Reader::begin_array() {
  if (depth_ + 1 >= JSON_MAX_DEPTH) return syntax_past("recursion limit exceeded");
  ++depth_;
  ++pos_;
  return true;
}

// Same protocol as next_key: 1 when an element starts, 0 at ']' without consuming it, -1 on a
// fault; the first element needs no comma.
int Reader::next_element(bool& first) {
  int c = peek();
  if (c == kEnd) return syntax_end("EOF while parsing a list"), -1;
  if (c == ']') return 0;
  if (first) {
    first = false;
    return 1;
  }
  if (c != ',') return syntax_past("expected `,` or `]`"), -1;
  ++pos_;
  c = peek();
  if (c == ']') return syntax_past("trailing comma"), -1;
  if (c == kEnd) return syntax_end("EOF while parsing a value"), -1;
  return 1;
}

void Reader::end_array() { end_object(); }

// After the last expected element of a fixed-length list, ']' closes it, while a further element
// is reported as trailing characters just past its first byte.
bool Reader::end_fixed_array() {
  int c = peek();
  if (c == ']') {
    end_array();
    return true;
  }
  if (c == kEnd) return syntax_end("EOF while parsing a list");
  if (c != ',') return syntax_past("expected `,` or `]`");
  ++pos_;
  c = peek();
  if (c == ']') return syntax_past("trailing comma");
  if (c == kEnd) return syntax_end("EOF while parsing a value");
  return syntax_past("trailing characters");
}

// --- Path -------------------------------------------------------------------

void Reader::push_key() {
  // Frames hold key offsets and sizes, not strings; sixteen slots are reserved on the first push.
  if (frames_.capacity() == 0) reserve_frames();
  frames_.push_back(Frame{PathSegment::Kind::Key, key_escaped_,
                          static_cast<std::size_t>(key_start_ - begin_), key_raw_size_, 0});
}

// A variant frame is the current key relabelled, so format_path prints it like a key.
void Reader::push_variant() {
  push_key();
  frames_.back().kind = PathSegment::Kind::Variant;
}

void Reader::reserve_frames() { frames_.reserve(16); }

void Reader::push_index(std::uint64_t index) {
  if (frames_.capacity() == 0) reserve_frames();
  frames_.push_back(Frame{PathSegment::Kind::Index, false, 0, 0, index});
}

// --- Whole values -----------------------------------------------------------

template <bool Keep>
bool Reader::read_any(Value* out) {
  // Keep chooses between building a Value and validating only; both paths check UTF-8 and
  // surrogate pairs in strings.
  switch (peek()) {
    case '"': {
      if constexpr (Keep) {
        std::string s;
        if (!read_string(s)) return false;
        *out = Value(std::move(s));
        return true;
      } else {
        return check_string();
      }
    }
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!scan_number(&n)) return false;
      if constexpr (Keep) {
        switch (n.kind) {
          case Number::Kind::Unsigned: *out = Value(n.u); break;
          case Number::Kind::Negative: *out = Value(n.i); break;
          case Number::Kind::Float: *out = Value(n.d); break;
        }
      }
      return true;
    }
    case 'n':
      if (!literal("null", 4)) return false;
      if constexpr (Keep) *out = Value();
      return true;
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      if constexpr (Keep) *out = Value(b);
      return true;
    }
    case '[': {
      Value::Array items;
      const bool ok = read_elements([&](std::uint64_t) {
        if constexpr (Keep) {
          return read_any<true>(&items.emplace_back());
        } else {
          return read_any<false>(nullptr);
        }
      });
      if (ok && Keep) *out = Value(std::move(items));
      return ok;
    }
    case '{': {
      Value::Object members;
      std::string name;
      const bool ok = read_members(
          [&](std::string_view k) {
            // The key view may point into key_buf_, which the next key overwrites, so it is copied
            // before the member's value is read.
            if constexpr (Keep) name = k;
            return true;
          },
          [&] {
            if constexpr (Keep) {
              Value v;
              if (!read_any<true>(&v)) return false;
              // A repeated key replaces the earlier value, so the last occurrence wins.
              members.insert_or_assign(std::move(name), std::move(v));
              return true;
            } else {
              return read_any<false>(nullptr);
            }
          });
      if (ok && Keep) *out = Value(std::move(members));
      return ok;
    }
    case kEnd: return syntax_end("EOF while parsing a value");
    default: return syntax_past("expected value");
  }
}

bool Reader::read_value(Value& out) { return read_any<true>(&out); }

bool Reader::check_value() { return read_any<false>(nullptr); }

// Skipping checks structure, numbers and escape syntax but not UTF-8, surrogate pairing or the
// depth limit.
bool Reader::skip_value() {
  // One byte per open container; an explicit stack so that nesting depth is
  // bounded by memory, not by the machine stack.
  skip_stack_.clear();
  for (;;) {
    // A value starts here.
    switch (peek()) {
      case '"':
        if (!scan_string<false>(nullptr)) return false;
        break;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!scan_number(nullptr)) return false;
        break;
      case 'n':
        if (!literal("null", 4)) return false;
        break;
      case 't':
        if (!literal("true", 4)) return false;
        break;
      case 'f':
        if (!literal("false", 5)) return false;
        break;
      // An empty list closes at once; otherwise the next pass reads its first element.
      case '[': {
        ++pos_;
        const int c = peek();
        if (c == ']') {
          ++pos_;
          break;
        }
        if (c == kEnd) return syntax_end("EOF while parsing a list");
        skip_stack_.push_back('[');
        continue;
      }
      // A non-empty map's first key and colon are consumed here, so the next pass starts at its
      // value.
      case '{': {
        ++pos_;
        const int c = peek();
        if (c == '}') {
          ++pos_;
          break;
        }
        if (c == kEnd) return syntax_end("EOF while parsing an object");
        if (c != '"') return syntax_past("key must be a string");
        if (!scan_string<false>(nullptr) || !member_colon()) return false;
        skip_stack_.push_back('{');
        continue;
      }
      case kEnd: return syntax_end("EOF while parsing a value");
      default: return syntax_past("expected value");
    }
    // A value ended: close containers until one continues.
    for (;;) {
      // An empty stack means the outermost value is complete; nothing after it is examined.
      if (skip_stack_.empty()) return true;
      const int c = peek();
      if (skip_stack_.back() == '[') {
        if (c == ']') {
          ++pos_;
          skip_stack_.pop_back();
          continue;
        }
        if (c == kEnd) return syntax_end("EOF while parsing a list");
        if (c != ',') return syntax_past("expected `,` or `]`");
        ++pos_;
        const int n = peek();
        if (n == ']') return syntax_past("trailing comma");
        if (n == kEnd) return syntax_end("EOF while parsing a value");
        // After a comma, break leaves the closing loop and the outer loop reads the next element.
        break;
      }
      if (c == '}') {
        ++pos_;
        skip_stack_.pop_back();
        continue;
      }
      if (c == kEnd) return syntax_end("EOF while parsing an object");
      if (c != ',') return syntax_past("expected `,` or `}`");
      ++pos_;
      const int n = peek();
      if (n == '}') return syntax_past("trailing comma");
      if (n == kEnd) return syntax_end("EOF while parsing an object");
      if (n != '"') return syntax_past("key must be a string");
      // The next member's key and colon are consumed, leaving its value for the outer loop.
      if (!scan_string<false>(nullptr) || !member_colon()) return false;
      break;
    }
  }
}

// A complete value followed by more text, as in "[1]x", fails with trailing characters; empty text
// fails with an early end.
std::expected<Value, JsonReadError> parse_value(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.read_value(v)) return std::unexpected(r.take_error());
  if (r.peek() != Reader::kEnd) {
    r.fail_syntax_past("trailing characters");
    return std::unexpected(r.take_error());
  }
  return v;
}

}  // namespace tarnwick::json
