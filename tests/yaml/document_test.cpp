/*
 * Tests read_document, which turns YAML text into a flat list of events, and check_directives,
 * which vets %YAML lines at the head of the text. Events carry a kind, text, style, resolved tag
 * and a line-and-column mark, and collection starts also carry an end index. Document::resolve
 * maps an alias event to the index of its anchored node. Failures come back as an Error with a
 * message and an optional mark. A repeated key is the exception: it leaves the document readable
 * and is stored in its duplicate field. The last test pins the two printed forms of Error.
 */
#include "yaml/document.hpp"

#include <gtest/gtest.h>

#include <string>

#include "yaml/error.hpp"

namespace tarnwick::yaml {
namespace {

TEST(Document, ScalarsCarryTextStyleTagAndPosition) {
  auto doc = read_document("a: 'x'\nb: !!int 5\nc: |\n  lit\n\"d\": plain\n");
  ASSERT_TRUE(doc) << doc.error().debug();
  const auto& ev = doc->events;
  // Ten events: the mapping start, eight scalars for the four key-value pairs, and the mapping
  // end. An end of 10 is one past index 9, where the matching end event sits.
  ASSERT_EQ(ev.size(), 10u);
  EXPECT_EQ(ev[0].kind, EventKind::MappingStart);
  EXPECT_EQ(ev[0].end, 10u);
  EXPECT_EQ(ev[2].text, "x");
  EXPECT_EQ(ev[2].style, ScalarStyle::SingleQuoted);
  EXPECT_EQ(ev[2].mark, (Mark{1, 4}));
  // The !! shorthand arrives expanded to the full tag.
  EXPECT_EQ(ev[4].tag, "tag:yaml.org,2002:int");
  EXPECT_EQ(ev[4].style, ScalarStyle::Plain);
  // The literal block keeps its final line break in the text.
  EXPECT_EQ(ev[6].text, "lit\n");
  EXPECT_EQ(ev[6].style, ScalarStyle::Literal);
  EXPECT_EQ(ev[7].style, ScalarStyle::DoubleQuoted);
  EXPECT_EQ(ev[7].mark, (Mark{5, 1}));
  EXPECT_EQ(ev[9].kind, EventKind::MappingEnd);
}

TEST(Document, AliasLeadsToAnchoredNode) {
  auto doc = read_document("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(doc) << doc.error().debug();
  const auto& ev = doc->events;
  // The last event is the root mapping end, so the alias sits just before it.
  std::size_t alias = ev.size() - 2;
  ASSERT_EQ(ev[alias].kind, EventKind::Alias);
  EXPECT_EQ(ev[alias].anchor, "b");
  std::size_t target = doc->resolve(alias);
  EXPECT_EQ(ev[target].kind, EventKind::MappingStart);
  EXPECT_EQ(ev[target].anchor, "b");
  // The anchored mapping spans its start, x, 1 and its end, so end is target + 4, one past the end
  // event.
  EXPECT_EQ(ev[target].end, target + 4);
}

TEST(Document, EmptyStreamsHaveNoEventsButADocumentMarkerHasAnEmptyScalar) {
  for (const char* text : {"", "\n\n", "# only a comment\n"}) {
    auto doc = read_document(text);
    ASSERT_TRUE(doc) << text;
    // Blank lines and comments alone produce no events at all.
    EXPECT_TRUE(doc->events.empty()) << text;
  }
  auto ended = read_document("a: 1\n...\n");
  ASSERT_TRUE(ended) << ended.error().debug();
  // The ... marker ends the document without adding an event, leaving start, key, value and end.
  EXPECT_EQ(ended->events.size(), 4u);
  auto doc = read_document("---\n");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->events.size(), 1u);
  // A bare --- yields one empty plain scalar, so an empty document differs from an empty stream.
  EXPECT_EQ(doc->events[0].text, "");
  EXPECT_EQ(doc->events[0].style, ScalarStyle::Plain);
}

struct Failure {
  const char* name;
  const char* text;
  std::string message;
  std::optional<Mark> mark;
};

class DocumentFailure : public testing::TestWithParam<Failure> {};

// A repeated key does not stop the reading; the document carries it instead.
TEST_P(DocumentFailure, FailsWithMessageAndPosition) {
  const Failure& c = GetParam();
  auto doc = read_document(c.text);
  // Either the read fails or it succeeds with a stored duplicate. Both routes feed the same
  // message and mark checks.
  ASSERT_TRUE(!doc || doc->duplicate) << c.text;
  const Error& error = doc ? *doc->duplicate : doc.error();
  EXPECT_EQ(error.message, c.message);
  EXPECT_EQ(error.mark, c.mark);
}

// Messages are prefixed with the path of the enclosing mapping, using dots for keys and brackets
// for sequence indexes. The mark points at the repeated key, and the message names the first one.
// In InsideSequence the first k is at column 6 and the second at 12. In AliasKeyDuplicate the
// alias *k stands for bind, and the mark is its asterisk at column 14. Only the first repeat is
// reported, despite a later repeat and a trailing marker. Control characters are placed by
// characters, not bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentFailure,
    testing::Values(
        Failure{"RootDuplicate", "server: 1\nllm: 2\nserver: 3\n",
                "duplicate entry with key `server` (first defined at line 1 column 1)", Mark{3, 1}},
        Failure{"QuotedDuplicate", "server: 1\n\"server\": 3\n",
                "duplicate entry with key `server` (first defined at line 1 column 1)", Mark{2, 1}},
        Failure{"SectionDuplicate", "server:\n  bind: a\n  bind: b\n",
                "server: duplicate entry with key `bind` (first defined at line 2 column 3)", Mark{3, 3}},
        Failure{"DeeperDuplicate", "a:\n  b:\n    c: 1\n    c: 2\n",
                "a.b: duplicate entry with key `c` (first defined at line 3 column 5)", Mark{4, 5}},
        Failure{"InsideSequence", "a:\n  - {k: 1, k: 2}\n",
                "a[0]: duplicate entry with key `k` (first defined at line 2 column 6)", Mark{2, 12}},
        Failure{"AliasKeyDuplicate", "x: &k bind\nm: {bind: 1, *k : 2}\n",
                "m: duplicate entry with key `bind` (first defined at line 2 column 5)", Mark{2, 14}},
        Failure{"FirstRepeatedKeyBeforeALaterFault", "a: {k: 1, k: 2, j: 1, j: 2}\n---\n",
                "a: duplicate entry with key `k` (first defined at line 1 column 5)", Mark{1, 11}},
        Failure{"SecondDocument", "a: 1\n---\nb: 2\n", std::string(kMultipleDocuments), std::nullopt},
        Failure{"TrailingDocumentMarker", "a: 1\n---\n", std::string(kMultipleDocuments), std::nullopt},
        Failure{"UnknownAnchor", "a: *nope\n", "unknown anchor `nope`", Mark{1, 4}},
        Failure{"ControlCharacter", "a:\n  b: x\x01y\n", "control characters are not allowed", Mark{2, 7}},
        Failure{"ControlCharacterAfterCrLfAndMultiByte", "a: \xc3\xa9\r\n\xc3\xa9\x7f\n",
                "control characters are not allowed", Mark{2, 2}},
        Failure{"SyntaxError", "a: [1, 2\n", "while parsing a flow sequence, did not find expected ',' or ']'",
                Mark{2, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(Document, ByteOrderMarkIsSkippedAlsoBeforeADirective) {
  for (const char* text : {"\xEF\xBB\xBF" "a: 1\n", "\xEF\xBB\xBF" "%YAML 1.1\n---\na: 1\n"}) {
    auto doc = read_document(text);
    ASSERT_TRUE(doc) << doc.error().debug();
    ASSERT_EQ(doc->events.size(), 4u);
    // Index 1 is the first key, which must read exactly a with nothing of the mark left in front
    // of it.
    EXPECT_EQ(doc->events[1].text, "a");
  }
}

TEST(Document, SyntaxErrorAfterCompleteRecordFails) {
  // The third line breaks the syntax after two complete entries. The read still fails, and the
  // error carries a position.
  auto doc = read_document("a: 1\nb: 2\n  c: [\n");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().mark.has_value());
}

TEST(Document, NestingIsCapped) {
  // 300 nested flow sequences exceed the 256 cap, while 200 stay under it and read fine.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto doc = read_document(deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message, "nesting deeper than 256 levels");
  EXPECT_TRUE(read_document(std::string(200, '[') + std::string(200, ']')));
}

struct Directive {
  const char* text;
  bool accepted;
};

class Directives : public testing::TestWithParam<Directive> {};

TEST_P(Directives, HeadYamlLinesAreTested) {
  // Only %YAML lines before the first content are checked. Versions 2.0 and 1.3, a missing or
  // malformed number, or a bad second %YAML line are rejected. %TAG lines and a %YAML line after
  // content pass. A rejection carries no mark.
  auto r = check_directives(GetParam().text);
  EXPECT_EQ(r.has_value(), GetParam().accepted) << GetParam().text;
  if (!r) {
    EXPECT_EQ(r.error().message, "invalid %YAML directive");
    EXPECT_FALSE(r.error().mark);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Directives,
                         testing::Values(Directive{"%YAML 1.1\n---\na: 1\n", true},
                                         Directive{"%YAML 1.2\n---\n", true},
                                         Directive{"# head\n\n%YAML 1.1 # version\n---\n", true},
                                         Directive{"%TAG ! tag:example.com,2000:\n---\n", true},
                                         Directive{"a: 1\n%YAML 9.9\n", true},
                                         Directive{"%YAML 2.0\n---\n", false},
                                         Directive{"%YAML 1.3\n---\n", false},
                                         Directive{"%YAML\n---\n", false},
                                         Directive{"%YAML 1.1x\n---\n", false},
                                         Directive{"# c\n%YAML 1.1\n%YAML abc\n---\n", false}));

TEST(Error, DebugFormQuotesTheMessageAndAddsThePosition) {
  // debug() escapes quotes and line breaks in the message and adds line and column only when a
  // mark is present. display() appends the position in plain words.
  EXPECT_EQ((Error{"bad \"x\"\n", Mark{3, 7}}).debug(), R"(Error("bad \"x\"\n", line: 3, column: 7))");
  EXPECT_EQ((Error{std::string(kMultipleDocuments), std::nullopt}).debug(),
            "Error(\"deserializing from YAML containing more than one document is not supported\")");
  EXPECT_EQ((Error{"m", Mark{2, 3}}).display(), "m at line 2 column 3");
  EXPECT_EQ((Error{"m", std::nullopt}).display(), "m");
}

}  // namespace
}  // namespace tarnwick::yaml
