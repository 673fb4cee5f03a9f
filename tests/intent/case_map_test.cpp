#include "intent/case_map.hpp"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <string>

namespace tarnwick::intent {
namespace {

// ICU over the whole text in one call: what the stretch-wise mapping must equal.
std::string icu_whole(std::string_view text, bool upper) {
  UErrorCode status = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &status);
  std::string out(text.size() * 3 + 16, '\0');
  const auto fn = upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
  const int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                       static_cast<int32_t>(text.size()), &status);
  ucasemap_close(map);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct MapCase {
  std::string input;
  std::string expected;
};

TEST(ToLower, FullMappings) {
  const MapCase cases[] = {
      {"", ""},
      {"Hello, WORLD 123", "hello, world 123"},
      {"ÀÉÎ ÕÜ", "àéî õü"},
      {"ΟΔΟΣ", "οδος"},                  // final sigma
      {"ΟΔΟΣ ΚΑΙ ΣΑΣ", "οδος και σας"},   // final at each word end, medial inside
      {"ΑΣ.Α", "ασ.α"},                  // "." is case-ignorable: the sigma is not final
      {"ΑΣ. Α", "ας. α"},
      {"Σ", "σ"},                        // no cased letter before it
      {"İ", "i\xCC\x87"},                // capital I with dot: i and a combining dot
      {"\xE2\x84\xAA", "k"},             // Kelvin sign to ASCII k
      {"ПРИВЕТ Мир", "привет мир"},
      {"ǅ", "ǆ"},
      {"日本語 TEXT", "日本語 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.expected) << c.input;
  }
}

TEST(ToUpper, FullMappings) {
  const MapCase cases[] = {
      {"ß", "SS"},
      {"straße", "STRASSE"},
      {"ı", "I"},
      {"sımple_code", "SIMPLE_CODE"},
      {"ſhell", "SHELL"},                          // long s
      {"\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},    // ΐ grows from two bytes to six
      {"meta", "META"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.input), c.expected) << c.input;
  }
  // Many growing letters in one stretch overflow the first buffer guess.
  std::string many;
  std::string many_upper;
  for (int i = 0; i < 200; ++i) {
    many += "\xCE\x90";
    many_upper += "\xCE\x99\xCC\x88\xCC\x81";
  }
  EXPECT_EQ(to_upper(many), many_upper);
}

// Stretches are cut at ASCII white space and long ASCII runs go through the
// byte loop; the result must still be the mapping of the whole text.
TEST(CaseMapping, StretchWiseEqualsWholeText) {
  const std::string gap(100, 'x');
  const std::string spaces(100, ' ');
  const std::string texts[] = {
      "ΑΣ" + spaces + "ΣΑ",
      "ΑΣ " + gap + " ΣΑ " + gap,
      gap + "Σ" + gap,
      "ΑΣ\tΑ\nΣ\rΣ\x0b" "A\x0c" "Σ",
      "ΑΣ" + std::string(63, 'a') + " ΣΑ",
      gap + " İSTANBUL " + gap + " STRAẞE ΌΣΟΣ",
      "ß" + spaces + "ſ" + gap + "ı",
      "ΑΣ\xCC\x81 Α",  // a combining mark after the sigma is case-ignorable
  };
  for (const auto& text : texts) {
    EXPECT_EQ(to_lower(text), icu_whole(text, false)) << text;
    EXPECT_EQ(to_upper(text), icu_whole(text, true)) << text;
  }
}

std::string utf8(UChar32 cp) {
  char bytes[4];
  int32_t size = 0;
  U8_APPEND_UNSAFE(bytes, size, cp);
  return std::string(bytes, static_cast<std::size_t>(size));
}

// Two-byte letters are mapped one by one from a table; every code point of
// the two planes that hold cased letters, alone, between cased letters and
// last in a word, must come out as ICU maps the whole text. Capital sigma is
// among them.
TEST(CaseMapping, EveryCodePointAsIcuMapsIt) {
  std::string all;
  for (UChar32 cp = 0x80; cp < 0x20000; ++cp) {
    if (cp >= 0xD800 && cp < 0xE000) continue;
    const std::string c = utf8(cp);
    all += c + " A" + c + "b A" + c + " ";
    if (cp % 512 == 0) {
      ASSERT_EQ(to_lower(all), icu_whole(all, false)) << "up to U+" << std::hex << static_cast<unsigned>(cp);
      all.clear();
    }
  }
  EXPECT_EQ(to_lower(all), icu_whole(all, false));
}

TEST(CaseMapping, IllFormedBytesAreKept) {
  const std::string texts[] = {"A\xFF" "B", "\xC3", "ok \xE2\x82 Ω", "\xF0\x9F\x98"};
  for (const auto& text : texts) {
    EXPECT_EQ(to_lower(text), icu_whole(text, false));
  }
  EXPECT_EQ(to_lower("A\xFF" "B"), "a\xFF" "b");
}

TEST(AppendLower, AppendsToWhatIsThere) {
  std::string out = "KEEP:";
  append_lower("ΟΔΟΣ X", out);
  EXPECT_EQ(out, "KEEP:οδος x");
}

}  // namespace
}  // namespace tarnwick::intent
