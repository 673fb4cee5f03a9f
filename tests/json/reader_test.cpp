/*
 * Tests the JSON reader from outside: parse_value on whole texts, Reader::skip_value on a stream,
 * and the helpers that turn numbers, strings and error paths into text. The fault tests compare
 * the full error text, so the message, the path prefix, the line and the column are all fixed at
 * once. fault_of folds success and failure into one string, so each table row can expect either
 * outcome.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::json {
namespace {

// One table row: the input text and the exact string fault_of must return. The success table
// reuses it, with an "accepted: " text in the error field.
struct FaultCase {
  std::string text;
  const char* error;  // JsonReadError::text()
};

// Returns "accepted: " plus the compact re-serialization on success, or the error's text() on
// failure, so a row that wrongly parses shows what it parsed to.
std::string fault_of(std::string_view text) {
  auto v = parse_value(text);
  return v ? "accepted: " + v->to_json() : v.error().text();
}

// Columns count bytes read, up to and including the byte that stopped parsing, with 0 before any
// byte. In {"a" 1} the brace, quote, a, quote and space take columns 1 to 5, so the stray 1 is at
// column 6.
TEST(ParseValue, SyntaxFaultsPointJustPastTheOffendingByte) {
  // UTF-8 is checked only when a string closes, so the invalid-code-point rows point at the
  // closing quote. Control bytes are caught as they are read, so the row with a 0xFF byte before a
  // control byte reports column 3. A key still being decoded adds an unnamed segment: it shows as
  // "?" when nested and is dropped when it stands alone at the top.
  const FaultCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "a: EOF while parsing an object at line 1 column 4"},
      {R"({"a":1,)", "EOF while parsing an object at line 1 column 7"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"({"a" 1})", "a: expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[tru]", "[0]: expected ident at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"]", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[-]", "[0]: invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\xFF\"b", "invalid unicode code point at line 1 column 4"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 4"},         // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},     // UTF-16 surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"}, // above U+10FFFF
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xFF\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[\n1,\n  x]", "[1]: expected value at line 3 column 3"},
      {"{\"a\":\n\t[\"\\q\"]}", "a[0]: invalid escape at line 2 column 5"},
      {R"({"a":{"b":1,}})", "a.?: trailing comma at line 1 column 13"},
      {R"({"k\ud83d\ude00\n":[}])", "k\xF0\x9F\x98\x80\n[0]: expected value at line 1 column 21"},
      {R"({"\ud800":1})", "unexpected end of hex escape at line 1 column 9"},
      {R"({"a":{"\x":1}})", "a.?: invalid escape at line 1 column 9"},
      {R"({"a":{"\u12)", "a.?: EOF while parsing a string at line 1 column 11"},
      {R"({"k\"ey":[{"x":]}]})", "k\"ey[0].x: expected value at line 1 column 16"},
  };
  // The input is streamed as failure context, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.error) << c.text;
}

TEST(ParseValue, DecodesScalarsEscapesAndSurrogatePairs) {
  // Integers stay integers up to the u64 maximum and down to the i64 minimum; one step past either
  // becomes a double. "-0" is integer zero and loses its sign, while "-0.0" keeps it. 1e-400
  // underflows to 0.0 instead of failing. With a repeated key the later value wins, and keys are
  // written back sorted.
  const FaultCase cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", R"(accepted: "a\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u20AC\uD83D\uDE00")", "accepted: \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "accepted: \"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"(accepted: "\u0000")"},
      {"18446744073709551615", "accepted: 18446744073709551615"},
      {"18446744073709551616", "accepted: 1.8446744073709552e+19"},
      {"-9223372036854775808", "accepted: -9223372036854775808"},
      {"-9223372036854775809", "accepted: -9.223372036854776e+18"},
      {"-0", "accepted: 0"},
      {"-0.0", "accepted: -0.0"},
      {"1e2", "accepted: 100.0"},
      {"1e-400", "accepted: 0.0"},
      {" [ true , false , null ] ", "accepted: [true,false,null]"},
      {R"({"b":1,"a":2,"b":3})", R"(accepted: {"a":2,"b":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.text), c.error) << c.text;
}

TEST(ParseValue, NestingBudgetCountsDecodedContainers) {
  // 127 nested arrays fit; the 128th does not.
  EXPECT_TRUE(parse_value(std::string(127, '[') + std::string(127, ']')));
  // At 128 levels the error comes at column 128, the 128th opening bracket. The path holds 127
  // index segments, one for each array already entered.
  const auto deep = parse_value(std::string(128, '[') + std::string(128, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_EQ(deep.error().column, 128u);
  EXPECT_EQ(deep.error().path.size(), 127u);
  EXPECT_EQ(format_path(deep.error().path).substr(0, 9), "[0][0][0]");
}

TEST(SkipValue, NestsWithoutLimitAndChecksOnlyWellFormedness) {
  // 2 * 1024 * 1024 unclosed brackets: skip_value reaches the end with no depth limit, and the
  // column equals the byte count, 2097152.
  const std::string open(2 * 1024 * 1024, '[');
  Reader r(open);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().text(), "EOF while parsing a list at line 1 column 2097152");

  // 100000 balanced levels are skipped, and the reader stops on the first byte after the value,
  // leaving x for peek.
  const std::string closed = std::string(100000, '[') + std::string(100000, ']') + "x";
  Reader ok(closed);
  EXPECT_TRUE(ok.skip_value());
  EXPECT_EQ(ok.peek(), 'x');

  // Strings are not examined for UTF-8 or surrogates, numbers not for range.
  Reader lax("{\"a\":[\"\xFF\", \"\\uDC00\", 1e999, {}, []], \"\xC0\":0}");
  // The lone trail escape and 1e999 here would both be errors for parse_value, yet they pass.
  EXPECT_TRUE(lax.skip_value());

  // Grammar faults get the same message texts as in parse_value but no path prefix. [nulx] fails
  // on the bad ident at column 5, where "nul" alone reports EOF.
  const FaultCase faults[] = {
      {R"({"a":[1,]})", "trailing comma at line 1 column 9"},
      {R"([{"a" 1}])", "expected `:` at line 1 column 7"},
      {"[\"a\x01\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {R"(["\u12x4"])", "invalid escape at line 1 column 7"},
      {"[01]", "invalid number at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[nulx]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : faults) {
    Reader f(c.text);
    EXPECT_FALSE(f.skip_value()) << c.text;
    EXPECT_EQ(f.error().text(), c.error) << c.text;
  }
}

TEST(Describe, FoundTexts) {
  // Sets every field of the Number, so the description must follow kind and read only the field
  // that matches it.
  const auto num = [](Number::Kind k, std::uint64_t u, std::int64_t i, double d) {
    Number n;
    n.kind = k;
    n.u = u;
    n.i = i;
    n.d = d;
    return describe_number(n);
  };
  EXPECT_EQ(num(Number::Kind::Unsigned, 5, 0, 0), "integer `5`");
  EXPECT_EQ(num(Number::Kind::Negative, 0, -1, 0), "integer `-1`");
  EXPECT_EQ(num(Number::Kind::Float, 0, 0, 1.5), "floating point `1.5`");
  // Whole floats keep ".0". Very small and very large ones switch to exponent form, with an
  // explicit + on positive exponents.
  EXPECT_EQ(num(Number::Kind::Float, 0, 0, 100.0), "floating point `100.0`");
  EXPECT_EQ(num(Number::Kind::Float, 0, 0, 0.0000001), "floating point `1e-7`");
  EXPECT_EQ(num(Number::Kind::Float, 0, 0, 1e20), "floating point `1e+20`");
  EXPECT_EQ(describe_string("END"), "string \"END\"");
  constexpr char kMixed[] = "q\"b\\t\tr\rn\nz\0e\x1b\x7f\xC2\x85\xC3\xA9";
  EXPECT_EQ(describe_string(std::string_view(kMixed, sizeof kMixed - 1)),
            "string \"q\\\"b\\\\t\\tr\\rn\\nz\\0e\\u{1b}\\u{7f}\\u{85}\xC3\xA9\"");
}

TEST(FormatPath, DotsExceptBeforeIndexAndNoKeyOnlyIsEmpty) {
  using K = PathSegment::Kind;
  const auto key = [](const char* t) { return PathSegment{K::Key, t, 0}; };
  const auto idx = [](std::uint64_t i) { return PathSegment{K::Index, "", i}; };
  // A key prints its text, an index prints [n] with no dot before it, and a variant prints like a
  // key. A default-constructed segment prints ? after other segments but yields "" when alone, as
  // does an empty path.
  EXPECT_EQ(format_path({key("messages"), idx(2), key("content")}), "messages[2].content");
  EXPECT_EQ(format_path({key("messages"), idx(0), PathSegment{}}), "messages[0].?");
  EXPECT_EQ(format_path({idx(1), idx(0), key("role")}), "[1][0].role");
  EXPECT_EQ(format_path({key("role"), PathSegment{K::Variant, "user", 0}}), "role.user");
  EXPECT_EQ(format_path({PathSegment{}}), "");
  EXPECT_EQ(format_path({}), "");
}

}  // namespace
}  // namespace tarnwick::json
