/*
 * Tests the keyword-based fast intent classifier, the intent-name conversions and the message
 * helpers the classifier uses. classify_fast takes only the latest user-role message and
 * lower-cases its text, joining text parts with a line feed. It then returns the first
 * INTENT_KEYWORDS row that has any keyword as a substring, with that row's confidence and
 * reasoning. With no match it returns UNKNOWN at 0.3. Two tests check classify_fast against a
 * plain in-order substring scan, over long texts and over every table keyword. The last tests
 * check content_contains, lowercase_content_parts and last_user_message on their own.
 */
#include "intent/intent.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "intent/case_map.hpp"
#include "support/chat_messages.hpp"

namespace tarnwick::intent {
namespace {

using api_types::ChatMessage;
using api_types::ContentPart;
using api_types::MessageContent;
using api_types::Role;
using support::message;
using support::user;

// The image part carries a fixed URL and an optional detail, so tests can check that images add no
// matchable text and are copied unchanged.
ContentPart text_part(std::string t) { return {ContentPart::Text{std::move(t)}}; }
ContentPart image_part(std::optional<std::string> detail = std::nullopt) {
  return {api_types::ImageUrl{"http://127.0.0.1/Shot.PNG", std::move(detail)}};
}
// The content is a list of parts rather than a plain string, and the three trailing braces leave
// the other ChatMessage fields defaulted.
ChatMessage user_parts(std::vector<ContentPart> parts) {
  return {Role::User, {MessageContent::Parts(std::move(parts))}, {}, {}, {}};
}

// Each intent's display text must be the same from intent_name and from the fmt formatter, so logs
// and name lookups agree.
TEST(IntentName, DisplayNames) {
  const std::pair<Intent, std::string_view> cases[] = {
      {Intent::SHELL, "SHELL"},   {Intent::SIMPLE_CODE, "SIMPLE_CODE"}, {Intent::DEBUG, "DEBUG"},
      {Intent::ARCHITECTURE, "ARCHITECTURE"}, {Intent::EXPLORATION, "EXPLORATION"},
      {Intent::REVIEW, "REVIEW"}, {Intent::META, "META"}, {Intent::VISION, "VISION"},
      {Intent::UNKNOWN, "UNKNOWN"},
  };
  for (const auto& [intent, name] : cases) {
    EXPECT_EQ(intent_name(intent), name);
    EXPECT_EQ(fmt::format("{}", intent), name);
  }
}

// Names are upper-cased with Unicode rules before an exact compare. So "ſhell" reaches SHELL, but
// "ßHELL" becomes "SSHELL" and fails. There is no trimming, so " META" and "META\n" give UNKNOWN.
// "SIMPLECODE" is accepted as a second spelling of SIMPLE_CODE, but "SIMPLE-CODE" is not.
TEST(IntentFromName, UpperCasesThenComparesExactly) {
  const std::pair<std::string_view, Intent> cases[] = {
      {"SHELL", Intent::SHELL},
      {"shell", Intent::SHELL},
      {"ſhell", Intent::SHELL},  // long s upper-cases to S
      {"simple_code", Intent::SIMPLE_CODE},
      {"SimpleCode", Intent::SIMPLE_CODE},
      {"SIMPLECODE", Intent::SIMPLE_CODE},
      {"SIMPLE_CODE", Intent::SIMPLE_CODE},
      {"sımple_code", Intent::SIMPLE_CODE},  // dotless ı upper-cases to I
      {"Debug", Intent::DEBUG},
      {"architecture", Intent::ARCHITECTURE},
      {"Exploration", Intent::EXPLORATION},
      {"review", Intent::REVIEW},
      {"meta", Intent::META},
      {"vision", Intent::VISION},
      {" META", Intent::UNKNOWN},
      {"META\n", Intent::UNKNOWN},
      {"unknown", Intent::UNKNOWN},
      {"UNKNOWN", Intent::UNKNOWN},
      {"", Intent::UNKNOWN},
      {"SHELL_COMMAND", Intent::UNKNOWN},
      {"SIMPLE-CODE", Intent::UNKNOWN},
      {"\xEF\xBC\xB3HELL", Intent::UNKNOWN},  // fullwidth S stays fullwidth
      {"ßHELL", Intent::UNKNOWN},             // ß becomes SS
  };
  for (const auto& [name, intent] : cases) {
    EXPECT_EQ(intent_from_name(name), intent) << name;
  }
}

// Pins the keyword table: 75 keywords in all, 12 of them ending in a blank, and fixed confidences
// for rows 1 and 3. Editing the table means updating these numbers.
TEST(IntentKeywords, TableShape) {
  std::size_t total = 0;
  std::size_t with_blank = 0;
  for (const KeywordRule& rule : INTENT_KEYWORDS) {
    for (std::string_view keyword : rule.keywords) {
      ++total;
      // A trailing blank is part of the keyword, so a keyword such as "ls " does not match "ls" at
      // the very end of the text.
      if (keyword.ends_with(' ')) ++with_blank;
      // Input text is lower-cased before matching, so a keyword holding an upper-case letter could
      // never match.
      EXPECT_EQ(to_lower(keyword), keyword);
    }
  }
  EXPECT_EQ(total, 75u);
  EXPECT_EQ(with_blank, 12u);
  EXPECT_EQ(INTENT_KEYWORDS[1].confidence, 0.9f);
  EXPECT_EQ(INTENT_KEYWORDS[3].confidence, 0.75f);
}

// One classify_fast input with the intent, confidence and exact reasoning text it must produce;
// name is printed when a check fails.
struct FastCase {
  const char* name;
  std::vector<ChatMessage> messages;
  Intent intent;
  float confidence;
  std::string_view reasoning;
};

// kNoUser covers three cases: no user message, a latest user message that is null or absent, and
// content that is an empty string or an empty part list. A non-empty part list reaches matching
// even if it holds only images or empty texts, and then gives kNoMatch.
constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

// Matching is plain substring search, so a keyword inside a longer word counts, as "bug" does in
// "debugging". Parts ["list", "the files"] join to "list\nthe files", which lacks the keyword
// "list the", so there is no match. Parts [image, "LIST THE", "x"] lower to "list the\nx", which
// matches SHELL.
std::vector<FastCase> fast_cases() {
  return {
      {"empty list", {}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"no user role",
       {message(Role::System, "list the files"), message(Role::Assistant, "who are you")},
       Intent::UNKNOWN, 0.3f, kNoUser},
      {"empty text", {user("")}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"no parts", {user_parts({})}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"image only", {user_parts({image_part()})}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"empty text parts", {user_parts({text_part(""), text_part("")})}, Intent::UNKNOWN, 0.3f, kNoMatch},
      // Only the latest user message counts, also when it has no content at all.
      {"null content", {user("list the files"), message(Role::User, MessageContent{MessageContent::Null{}})},
       Intent::UNKNOWN, 0.3f, kNoUser},
      {"absent content", {user("list the files"), message(Role::User, MessageContent{MessageContent::Absent{}})},
       Intent::UNKNOWN, 0.3f, kNoUser},
      {"developer is no user", {message(Role::Developer, "list the files")}, Intent::UNKNOWN, 0.3f, kNoUser},
      {"tool round trip after the question",
       {user("list the files"), message(Role::Assistant, MessageContent{MessageContent::Null{}}),
        message(Role::Tool, "a.txt")},
       Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"only the latest user message",
       {user("who are you"), message(Role::Assistant, "a bot"), user("thanks")}, Intent::UNKNOWN, 0.3f,
       kNoMatch},
      {"later assistant message ignored", {user("list the files"), message(Role::Assistant, "who are you")},
       Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"lower-cased first", {user("Who are YOU?")}, Intent::META, 0.9f, "Matched meta-question keywords"},
      {"blank is part of the keyword", {user("ls")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"run with blank", {user("please run the suite")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"first row wins", {user("Why does my build fail with an error?")}, Intent::SHELL, 0.8f,
       "Matched shell-related keywords"},
      {"exploration", {user("Show me the code")}, Intent::EXPLORATION, 0.7f,
       "Matched exploration/understanding keywords"},
      {"vision before exploration", {user("show me the screenshot")}, Intent::VISION, 0.8f,
       "Matched vision-related keywords"},
      {"debug before review", {user("review this crash")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
      {"substring inside a word", {user("the latest one")}, Intent::SHELL, 0.8f, "Matched shell-related keywords"},
      {"bug inside debugging", {user("debugging")}, Intent::DEBUG, 0.75f, "Matched debug/error keywords"},
      {"simple code", {user("what does x do")}, Intent::SIMPLE_CODE, 0.7f, "Matched simple code keywords"},
      {"review", {user("please check my code")}, Intent::REVIEW, 0.7f, "Matched review/analysis keywords"},
      {"architecture", {user("REFACTOR IT")}, Intent::ARCHITECTURE, 0.7f, "Matched architecture/design keywords"},
      {"keyword at the very end", {user("a plan ")}, Intent::ARCHITECTURE, 0.7f,
       "Matched architecture/design keywords"},
      {"parts joined by a line feed", {user_parts({text_part("list"), text_part("the files")})}, Intent::UNKNOWN,
       0.3f, kNoMatch},
      {"parts lower-cased", {user_parts({image_part(), text_part("LIST THE"), text_part("x")})}, Intent::SHELL,
       0.8f, "Matched shell-related keywords"},
      {"line feed is no blank", {user("ls\nx")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"non-ASCII lower-casing", {user("ΑΝΑΛΥΣΗ: PLEASE REVIEW")}, Intent::REVIEW, 0.7f,
       "Matched review/analysis keywords"},
      {"Kelvin sign lower-cases to k", {user("CHEC\xE2\x84\xAA the diff")}, Intent::REVIEW, 0.7f,
       "Matched review/analysis keywords"},
      {"dotted capital I keeps its dot", {user("İMAGE")}, Intent::UNKNOWN, 0.3f, kNoMatch},
      {"final sigma text", {user("ΟΔΟΣ ΣΤΟ IMAGE")}, Intent::VISION, 0.8f, "Matched vision-related keywords"},
      {"long text, keyword last", {user(std::string(100000, 'q') + " EXPLAIN")}, Intent::EXPLORATION, 0.7f,
       "Matched exploration/understanding keywords"},
      {"long non-ASCII text, keyword last", {user(std::string(50000, ' ') + "Ж" + " Ж DIAGRAM")}, Intent::VISION,
       0.8f, "Matched vision-related keywords"},
  };
}

TEST(ClassifyFast, Cases) {
  for (const FastCase& c : fast_cases()) {
    // The fast path leaves sub_intent empty in every case here.
    const IntentClassification got = classify_fast(c.messages);
    EXPECT_EQ(got.intent, c.intent) << c.name;
    EXPECT_EQ(got.confidence, c.confidence) << c.name;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.name;
    EXPECT_FALSE(got.sub_intent.has_value()) << c.name;
  }
}

// Long texts are scanned in four lanes; a keyword found anywhere, across a
// lane boundary or at either end, must still count, and an earlier row
// found late must still win over a later row found early.
TEST(ClassifyFast, KeywordsAnywhereInLongTexts) {
  // The lane length is the size divided by four, rounded up. For 4099 that is 1025, so the lane
  // boundaries sit at 1025, 2050 and 3075.
  for (const std::size_t size : {1024u, 4099u, 100000u}) {
    const std::size_t lane = (size + 3) / 4;
    // Offsets 0 and size-10 put the 10-byte keyword at the very start and at the very end of the
    // text.
    std::vector<std::size_t> starts{0, size - 10};
    for (std::size_t k = 1; k < 4; ++k) {
      // For back from 0 to 10, the keyword runs from ending exactly on a boundary to starting
      // exactly on it, so every straddling split is tried.
      for (std::size_t back = 0; back <= 10; ++back) starts.push_back(k * lane - back);
    }
    for (const std::size_t start : starts) {
      std::string text(size, 'q');
      text.replace(start, 10, "SCREENSHOT");
      EXPECT_EQ(classify_fast(std::vector{user(text)}).intent, Intent::VISION) << size << " at " << start;
      // Skips starts where SCREENSHOT would overlap the last 11 bytes. For size 1024 that is any
      // start above 1003.
      if (start + 10 > size - 11) continue;
      // The META row comes before the VISION row in the table, so META must win even though its
      // keywords sit after SCREENSHOT.
      text.replace(size - 11, 11, "WHO ARE YOU");
      EXPECT_EQ(classify_fast(std::vector{user(text)}).intent, Intent::META) << size << " at " << start;
    }
  }
}

// The keyword tests one by one, in table order, as the rule states them.
std::optional<std::size_t> first_row_by_substring(std::string_view lowered) {
  // Reference for classify_fast: it tries rows in table order and keywords in row order, and the
  // first keyword found anywhere decides the row.
  for (std::size_t row = 0; row < INTENT_KEYWORDS.size(); ++row) {
    for (std::string_view keyword : INTENT_KEYWORDS[row].keywords) {
      if (lowered.find(keyword) != std::string_view::npos) return row;
    }
  }
  return std::nullopt;
}

// Every keyword, alone and in company, gives the row that the in-order
// substring tests give; overlapping keywords of different rows included.
TEST(ClassifyFast, AgreesWithInOrderSubstringTests) {
  // For each keyword the texts are: the keyword itself, the keyword upper-cased inside filler, and
  // the keyword minus its last or first byte as near misses. Each keyword is also placed after
  // every row's last keyword and a blank, so two rows compete in one text.
  std::vector<std::string> texts;
  for (const KeywordRule& rule : INTENT_KEYWORDS) {
    for (std::string_view keyword : rule.keywords) {
      const std::string k(keyword);
      texts.push_back(k);
      texts.push_back("zz" + to_upper(k) + "zz");
      texts.push_back(k.substr(0, k.size() - 1));
      texts.push_back(k.substr(1));
      for (const KeywordRule& other : INTENT_KEYWORDS) texts.push_back(std::string(other.keywords.back()) + " " + k);
    }
  }
  // Extra texts cover a keyword with a trailing blank followed by more words, two keywords of one
  // row, a near-miss spelling and a keyword glued to another word.
  texts.push_back("find where it is");    // "find " of the first row
  texts.push_back("how does this work");  // two keywords of one row
  texts.push_back("lisst the");
  texts.push_back("architecturepattern");
  for (const std::string& text : texts) {
    const auto row = first_row_by_substring(to_lower(text));
    const IntentClassification got = classify_fast(std::vector{user(text)});
    // With no reference row, only the reasoning is checked, since the no-match result is fixed.
    if (row) {
      EXPECT_EQ(got.intent, INTENT_KEYWORDS[*row].intent) << text;
      EXPECT_EQ(got.reasoning, INTENT_KEYWORDS[*row].reasoning) << text;
    } else {
      EXPECT_EQ(got.reasoning, kNoMatch) << text;
    }
  }
}

// The search runs over the joined text and is case-sensitive. Text parts are joined with a line
// feed, and images add nothing, so the URL's "http" is not found. An empty needle is found even in
// empty content.
TEST(ContentContains, SubstringOfTheJoinedText) {
  struct Case {
    MessageContent content;
    std::string_view needle;
    bool found;
  };
  const Case cases[] = {
      {{std::string("list the files")}, "the f", true},
      {{std::string("list the files")}, "", true},
      {{std::string("")}, "", true},
      {{std::string("")}, "a", false},
      {{std::string("List")}, "list", false},  // case-sensitive
      {{MessageContent::Parts{text_part("ls"), text_part("x")}}, "ls ", false},
      {{MessageContent::Parts{text_part("ls"), text_part("x")}}, "ls\nx", true},
      {{MessageContent::Parts{text_part("a"), image_part(), text_part("b")}}, "a\nb", true},
      {{MessageContent::Parts{image_part()}}, "http", false},
      {{MessageContent::Parts{}}, "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_contains(c.content, c.needle), c.found) << c.needle;
  }
}

// Σ lowers to σ even at a word's end, as "ΟΔΟΣ" becomes "οδος". Image parts, including their
// detail text "HIGH", are copied unchanged, and empty texts stay empty.
TEST(LowercaseContentParts, TextsLoweredImagesCopied) {
  const std::vector<ContentPart> parts{text_part("ΟΔΟΣ ABC"), image_part("HIGH"), text_part(""), image_part()};
  const std::vector<ContentPart> lowered = lowercase_content_parts(parts);
  const std::vector<ContentPart> expected{text_part("οδος abc"), image_part("HIGH"), text_part(""), image_part()};
  EXPECT_EQ(lowered, expected);
  EXPECT_TRUE(lowercase_content_parts({}).empty());
}

// The result points into the given vector, at the latest User-role message, which here is the one
// before a Tool message. It is null when no user message exists.
TEST(LastUserMessage, LatestUserRole) {
  const std::vector<ChatMessage> messages{user("a"), message(Role::Assistant, "b"), user("c"),
                                          message(Role::Tool, "d")};
  ASSERT_NE(last_user_message(messages), nullptr);
  EXPECT_EQ(last_user_message(messages), &messages[2]);
  EXPECT_EQ(last_user_message(std::vector{message(Role::System, "s")}), nullptr);
}

}  // namespace
}  // namespace tarnwick::intent
