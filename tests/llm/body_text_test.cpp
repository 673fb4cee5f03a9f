/*
 * Checks how an HTTP body becomes UTF-8 text from its bytes and optional Content-Type, along with
 * the lossy UTF-8 decoder and the charset parameter parser used for it. A byte order mark wins
 * over any label, and utf-16 without a byte order means little-endian. latin1 is read as
 * windows-1252, other labels go through iconv, and labels that cannot be used fall back to UTF-8.
 * Undecodable input becomes fffd instead of an error.
 */
#include "llm/body_text.hpp"

#include <gtest/gtest.h>

namespace tarnwick::llm {
namespace {

using std::string_literals::operator""s;

// One decode row: name becomes the test name, and an absent content_type means no header.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> content_type;
  std::string text;
};

// Test names stay readable in listings.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeBodyText : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeBodyText, Decodes) {
  const auto& c = GetParam();
  // Turns the optional string into an optional view into the row, which outlives the call.
  std::optional<std::string_view> ct;
  if (c.content_type) ct = *c.content_type;
  EXPECT_EQ(decode_body_text(c.bytes, ct), c.text);
}

const std::string fffd = "\xEF\xBF\xBD";

// The odd-byte row shows a trailing half code unit becoming one fffd, and the cut-at-the-end row
// shows the same for an incomplete iconv sequence.
INSTANTIATE_TEST_SUITE_P(
    Charsets, DecodeBodyText,
    ::testing::Values(
        DecodeCase{"no_content_type", "model not loaded", std::nullopt, "model not loaded"},
        DecodeCase{"no_charset", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        DecodeCase{"empty", "", "text/plain; charset=utf-16", ""},
        DecodeCase{"utf8_label", "\xE2\x82\xAC", "text/plain; charset=UTF-8", "\xE2\x82\xAC"},
        DecodeCase{"utf16_is_little_endian", "b\0u\0s\0y\0"s, "text/plain; charset=utf-16", "busy"},
        DecodeCase{"utf16be", "\0b\0u\0s\0y"s, "text/plain;charset=\"UTF-16BE\"", "busy"},
        DecodeCase{"utf16_surrogate_pair", "\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
        DecodeCase{"utf16_lone_lead", "\x3D\xD8" "a\0"s, "text/plain; charset=utf-16le", fffd + "a"},
        DecodeCase{"utf16_lone_trail", "\x00\xDE" "a\0"s, "text/plain; charset=utf-16le", fffd + "a"},
        DecodeCase{"utf16_odd_byte", "a\0b"s, "text/plain; charset=utf-16le", "a" + fffd},
        DecodeCase{"latin1_is_windows_1252", "\x80\xE9\x81", "text/plain; charset=ISO-8859-1",
                   "\xE2\x82\xAC\xC3\xA9\xC2\x81"},
        DecodeCase{"iconv_charset", "\xB1", "text/plain; charset=iso-8859-2", "\xC4\x85"},
        DecodeCase{"iconv_undecodable_byte", "a\xA1" "b", "text/plain; charset=euc-jp", "a" + fffd + "b"},
        DecodeCase{"iconv_cut_at_the_end", "a\xA1", "text/plain; charset=euc-jp", "a" + fffd},
        DecodeCase{"iconv_multibyte", "\xA4\xA2", "text/plain; charset=EUC-JP", "\xE3\x81\x82"},
        DecodeCase{"web_alias_to_iconv", "\x82\xA0", "text/plain; charset=shift_jis", "\xE3\x81\x82"},
        DecodeCase{"unknown_label_is_utf8", "ok\xFF", "text/plain; charset=x-nonsense", "ok" + fffd},
        DecodeCase{"label_with_iconv_options_is_utf8", "ok", "text/plain; charset=latin2//IGNORE", "ok"},
        DecodeCase{"bom_utf8_over_label", "\xEF\xBB\xBFhi", "text/plain; charset=utf-16", "hi"},
        DecodeCase{"bom_utf16le_over_label", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-8", "hi"},
        DecodeCase{"bom_utf16be_without_label", "\xFE\xFF\0h\0i"s, std::nullopt, "hi"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  // Each maximal invalid prefix that could still start a valid sequence becomes one fffd, so a
  // truncated sequence gives one. Overlong, surrogate and out-of-range forms give one per byte,
  // because their second byte already rules them out. When a sequence breaks, the breaking byte is
  // read again on its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + fffd + "b"},                       // lone continuation
      {"\xC0\xAF", fffd + fffd},                             // overlong lead is never valid
      {"\xE2\x82" "a", fffd + "a"},                          // cut short: one replacement
      {"\xF0\x9F\x98", fffd},                                // cut short at the end
      {"\xE0\x80\x80", fffd + fffd + fffd},                  // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},                  // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},       // above U+10FFFF
      {"\xF5", fffd},
      {"\xE2\x28\xA1", fffd + "(" + fffd},                   // the breaking byte is read afresh
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

TEST(CharsetParameter, FindsTheParameter) {
  // The parameter name matches case-insensitively and exactly. Spaces around = and after the value
  // are dropped, quotes are removed, and an empty value gives "" rather than nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/plain", std::nullopt},
      {"text/plain; charset=utf-8", "utf-8"},
      {"text/plain;CHARSET = latin1 ", "latin1"},
      {"text/plain; format=flowed; charset=\"utf-16\"; x=y", "utf-16"},
      {"text/plain; charsetx=utf-16", std::nullopt},
      {"text/plain; charset=", ""},
  };
  for (const auto& [ct, expected] : cases) EXPECT_EQ(charset_parameter(ct), expected) << ct;
}

}  // namespace
}  // namespace tarnwick::llm
