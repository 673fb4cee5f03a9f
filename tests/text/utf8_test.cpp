// The shared UTF-8 helper: sequence lengths (maximal subparts, which the
// error-body decoder depends on) and strict validation.
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::text {
namespace {

using std::string_literals::operator""s;

struct SequenceCase {
  std::string bytes;
  std::size_t pos;
  std::size_t size;
  bool valid;
};

TEST(Utf8Sequence, BoundariesAndIllFormedPrefixes) {
  const SequenceCase cases[] = {
      // The first and last code point of each length, and what lies just outside.
      {"\0"s, 0, 1, true},
      {"\x7F", 0, 1, true},
      {"\x80", 0, 1, false},  // a continuation byte alone
      {"\xBF", 0, 1, false},
      {"\xC0\x80", 0, 1, false},  // overlong U+0000: C0 and C1 begin nothing
      {"\xC1\xBF", 0, 1, false},
      {"\xC2\x80", 0, 2, true},
      {"\xDF\xBF", 0, 2, true},
      {"\xE0\x9F\xBF", 0, 1, false},  // overlong U+07FF
      {"\xE0\xA0\x80", 0, 3, true},
      {"\xED\x9F\xBF", 0, 3, true},  // U+D7FF
      {"\xED\xA0\x80", 0, 1, false},  // U+D800
      {"\xED\xBF\xBF", 0, 1, false},  // U+DFFF
      {"\xEE\x80\x80", 0, 3, true},  // U+E000
      {"\xEF\xBF\xBF", 0, 3, true},
      {"\xF0\x8F\xBF\xBF", 0, 1, false},  // overlong U+FFFF
      {"\xF0\x90\x80\x80", 0, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 4, true},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0, 1, false},  // U+110000
      {"\xF5\x80\x80\x80", 0, 1, false},
      {"\xFE", 0, 1, false},
      {"\xFF", 0, 1, false},
      // Cut off by the end: the bytes so far are one subpart.
      {"\xC2", 0, 1, false},
      {"\xE1", 0, 1, false},
      {"\xE1\x80", 0, 2, false},
      {"\xF0\x90", 0, 2, false},
      {"\xF1\x80\x80", 0, 3, false},
      {"ab\xF0\x9F\x98", 2, 3, false},
      // Broken by a byte that cannot follow: the subpart ends before it.
      {"\xC2\x41", 0, 1, false},
      {"\xE1\x80\x41", 0, 2, false},
      {"\xE1\x80\xC0", 0, 2, false},
      {"\xF1\x80\x80\xE1", 0, 3, false},
      {"\xE0\x80", 0, 1, false},  // 80 cannot follow E0, so E0 stands alone
      {"\xF0\x80\x80", 0, 1, false},
      {"\xF4\x90", 0, 1, false},
      {"\xED\xA0", 0, 1, false},
      // Read at a position inside the text.
      {"a\xE2\x82\xAC" "b", 1, 3, true},
      {"a\xE2\x82\xAC" "b", 4, 1, true},
  };
  for (const auto& c : cases) {
    const Utf8Sequence s = utf8_sequence(c.bytes, c.pos);
    EXPECT_EQ(s.size, c.size) << testing::PrintToString(c.bytes) << " at " << c.pos;
    EXPECT_EQ(s.valid, c.valid) << testing::PrintToString(c.bytes) << " at " << c.pos;
  }
}

// Steps over a text: a well-formed sequence as its length, a maximal subpart
// as minus its length.
std::vector<int> steps(std::string_view bytes) {
  std::vector<int> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Sequence s = utf8_sequence(bytes, i);
    out.push_back(s.valid ? static_cast<int>(s.size) : -static_cast<int>(s.size));
    i += s.size;
  }
  return out;
}

TEST(Utf8Sequence, MaximalSubpartsOfMixedTexts) {
  const std::pair<std::string, std::vector<int>> cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", {1, -3, -2, -1, 1, -1, 1, -1, -1, 1}},
      {"\xC0\xAF\xE0\x80\xBF\xF0\x81\x82\x41", {-1, -1, -1, -1, -1, -1, -1, -1, 1}},
      {"\xED\xA0\x80\xED\xBF\xBF\xED\xAF\x41", {-1, -1, -1, -1, -1, -1, -1, -1, 1}},
      {"\xF4\x91\x92\x93\xFF\x41\x80\xBF\x42", {-1, -1, -1, -1, -1, 1, -1, -1, 1}},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", {-2, -1, -3, -2, 1}},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(steps(bytes), want) << testing::PrintToString(bytes);
}

TEST(IsValidUtf8, WholeTexts) {
  const std::string ascii16(16, 'x');
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"caf\xC3", false},
      {"a\xED\xA0\x80z", false},
      {"a\xC0\xAFz", false},
      {"a\xF4\x90\x80\x80z", false},
      // Around the sixteen-byte steps of the ASCII scan.
      {ascii16 + ascii16, true},
      {ascii16 + "\x80", false},
      {std::string(15, 'x') + "\xF0\x9F\x98\x80" + ascii16, true},  // a sequence across a step
      {std::string(14, 'x') + "\xE2\x82" + ascii16, false},         // cut short at a step
      {ascii16 + std::string(15, 'y') + "\xFF", false},            // last byte of a full step
      {ascii16 + "\xF0\x9F\x98", false},                            // cut off by the end
      {ascii16 + "\xC3\xA9\xC3\xA9" + ascii16 + "\xED\xBF\xBF", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

// The bytes of cp spread over exactly `length` bytes, overlong when longer than needed.
std::string encoded(char32_t cp, int length) {
  if (length == 1) return std::string(1, static_cast<char>(cp));
  static constexpr unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  std::string out(static_cast<std::size_t>(length), '\0');
  for (int k = length - 1; k > 0; --k, cp >>= 6) out[static_cast<std::size_t>(k)] = static_cast<char>(0x80 | (cp & 0x3F));
  out[0] = static_cast<char>(lead[length] | cp);
  return out;
}

TEST(IsValidUtf8, EveryCodePointInShortestFormOnly) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const int length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    const std::string bytes = encoded(cp, length);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(is_valid_utf8(bytes), !surrogate) << std::hex << cp;
    if (!surrogate) {
      std::string appended;
      append_utf8(appended, cp);
      ASSERT_EQ(appended, bytes) << std::hex << cp;
    }
    if (length < 4) {
      ASSERT_FALSE(is_valid_utf8(encoded(cp, length + 1))) << "overlong " << std::hex << cp;
    }
  }
}

}  // namespace
}  // namespace tarnwick::text
