/*
 * Fixes the exact bytes that the low-level write functions and the Writer builder append to a
 * std::string. The free functions cover strings, floats, integers and literals one at a time. The
 * Writer tests check that the builder places commas and colons itself as values, keys and raw text
 * are chained. Every writer appends, so expect_all starts the buffer with "<" to catch any that
 * overwrite.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tarnwick::json {
namespace {

template <typename T>
struct Case {
  T value;
  const char* bytes;
};

// Runs write on each case into a buffer that already holds "<"; the streamed value names the
// failing case.
template <typename T, typename F>
void expect_all(std::initializer_list<Case<T>> cases, F write) {
  for (const auto& c : cases) {
    std::string out = "<";
    write(out, c.value);
    EXPECT_EQ(out, std::string("<") + c.bytes) << "value " << c.value;
  }
}

TEST(WriteString, EscapesOnlyQuoteBackslashAndControls) {
  const Case<std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0x", 2), R"("\u0000x")"},
      {"\x01\x0b\x0e\x1b\x1f", R"("\u0001\u000b\u000e\u001b\u001f")"},
      {"a/b\x7f", "\"a/b\x7f\""},
      {"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x98\x80", "\"h\xc3\xa9llo \xe2\x86\x92 \xf0\x9f\x98\x80\""},
      {" \x20", R"("  ")"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.value);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(WriteString, EscapesAtEveryPlaceOfALongText) {
  // Long texts are scanned block by block; a special byte may sit anywhere.
  const struct {
    char c;
    const char* written;
  } specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"},
                  {'\0', "\\u0000"}, {'\x7f', "\x7f"},   {'\x80', "\x80"}, {' ', " "}};
  // Each special byte is placed at every offset from 0 to 39 of a 40-byte text. The expected
  // output is "at" a's, then the written form, then the remaining 39 - at a's.
  for (const auto& sp : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      std::string text(40, 'a');
      text[at] = sp.c;
      std::string out;
      write_string(out, text);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + sp.written + std::string(39 - at, 'a') + "\"")
          << "byte " << static_cast<int>(sp.c) << " at " << at;
    }
  }
}

TEST(WriteF32, ShortestDigitsAndNotation) {
  // Floats print the shortest digits that read back as the same float, so 123456789.0f prints
  // 123456790.0. Fixed notation holds from 0.000001 up to 1e12, with ".0" on whole values; 1e-7
  // and 1e13 switch to exponent form. Infinity, NaN and a double too big for float, which converts
  // to infinity, all write null.
  expect_all<float>(
      {
          {1.0f, "1.0"},
          {250.0f, "250.0"},
          {12.5f, "12.5"},
          {-2.5f, "-2.5"},
          {0.7f, "0.7"},
          {0.123456789f, "0.12345679"},
          {123456789.0f, "123456790.0"},
          {16777216.0f, "16777216.0"},
          {0.000001f, "0.000001"},
          {0.0000001f, "1e-7"},
          {1e12f, "1000000000000.0"},
          {10000000000000.0f, "1e+13"},
          {1.5e13f, "1.5e+13"},
          {2e38f, "2e+38"},
          {-3.25e-20f, "-3.25e-20"},
          {std::numeric_limits<float>::max(), "3.4028235e+38"},
          {std::numeric_limits<float>::denorm_min(), "1e-45"},
          {0.0f, "0.0"},
          {-0.0f, "-0.0"},
          {std::numeric_limits<float>::infinity(), "null"},
          {-std::numeric_limits<float>::infinity(), "null"},
          {std::numeric_limits<float>::quiet_NaN(), "null"},
          {static_cast<float>(1e39), "null"},
      },
      write_f32);
}

TEST(WriteF64, ShortestDigitsAndNotation) {
  // Doubles use their own shortest digits, so 0.1 + 0.2 keeps 17 digits. They also have their own
  // bounds: fixed notation from 0.00001 to 1e15, exponent form from 1e-6 down and from 1e16 up.
  expect_all<double>(
      {
          {1.0, "1.0"},
          {100.0, "100.0"},
          {1.5, "1.5"},
          {0.1 + 0.2, "0.30000000000000004"},
          {0.00001, "0.00001"},
          {0.000001, "1e-6"},
          {0.0000001, "1e-7"},
          {1e15, "1000000000000000.0"},
          {123456789012.5, "123456789012.5"},
          {1e16, "1e+16"},
          {1e20, "1e+20"},
          {-1.25e100, "-1.25e+100"},
          {1e-300, "1e-300"},
          {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
          {std::numeric_limits<double>::denorm_min(), "5e-324"},
          {0.0, "0.0"},
          {-0.0, "-0.0"},
          {std::numeric_limits<double>::infinity(), "null"},
          {std::numeric_limits<double>::quiet_NaN(), "null"},
      },
      write_f64);
}

TEST(WriteIntegers, PlainDecimal) {
  // The extremes of each type are written in full, the i64 minimum included.
  expect_all<std::int64_t>({{0, "0"},
                            {-1, "-1"},
                            {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
                            {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"}},
                           write_i64);
  expect_all<std::uint64_t>({{0, "0"},
                             {4294967295u, "4294967295"},
                             {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"}},
                            write_u64);
}

TEST(WriteLiterals, BoolAndNull) {
  std::string out;
  write_bool(out, true);
  write_bool(out, false);
  write_null(out);
  EXPECT_EQ(out, "truefalsenull");
}

TEST(Writer, PutsCommasBetweenMembersAndElementsOnly) {
  std::string out;
  Writer w(out);
  // The builder puts a comma only before the second and later members or elements, and key()
  // supplies the colon, so empty containers stay {} and [].
  w.begin_object()
      .key("a").i64(-1)
      .key("b").begin_array().u64(1).boolean(false).null().begin_object().end_object().begin_array().end_array().end_array()
      .key("c\"").begin_object().key("x").f32(0.5f).key("y").f64(1e20).end_object()
      .key("d").string("s")
      .end_object();
  EXPECT_EQ(out, R"({"a":-1,"b":[1,false,null,{},[]],"c\"":{"x":0.5,"y":1e+20},"d":"s"})");
}

TEST(Writer, RawValueTakesItsCommaFirst) {
  std::string out;
  Writer w(out);
  w.begin_array().i64(1);
  // raw_value writes only the separator owed to the next element; the caller then appends the raw
  // text itself, and i64(3) still gets its comma.
  w.raw_value();
  out += "{\"k\":2}";
  w.i64(3).end_array();
  EXPECT_EQ(out, R"([1,{"k":2},3])");
}

}  // namespace
}  // namespace tarnwick::json
