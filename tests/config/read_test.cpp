/*
 * Tests Config::deserialize, the YAML reader behind loading, which has two readings: an event
 * reading used by default and a value-tree reading taken when a section is given the value null.
 * Each ReadCase holds YAML text and either an edit that turns a default Config into the expected
 * record or the expected error message; three tables of shapes, values and two-way cases feed one
 * parameterized test. Separate tests cover NaN and float rounding, error positions and debug
 * forms, the caps on alias expansion, the defaults themselves and clone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "config/config.hpp"

namespace tarnwick::config {
namespace {

// A section with the value null sends the whole file to the value-tree reading.
constexpr std::string_view kForceTree = "text-compression: null\n";

struct ReadCase {
  const char* name;
  std::string yaml;
  std::function<void(Config&)> change;  // turns the section defaults into the expected record
  // Compared with the error's message field alone, so positions are not checked by these cases.
  std::string error = {};               // the expected message instead, when not empty
};

class Read : public testing::TestWithParam<ReadCase> {};

// A case with an error must fail; otherwise change, when set, is applied to a default Config and
// the whole record compared with operator==.
TEST_P(Read, GivesTheRecordOrTheMessage) {
  const ReadCase& c = GetParam();
  auto got = Config::deserialize(c.yaml);
  if (!c.error.empty()) {
    ASSERT_FALSE(got) << c.yaml;
    EXPECT_EQ(got.error().message, c.error);
    return;
  }
  ASSERT_TRUE(got) << c.yaml << "\n" << got.error().debug();
  Config expected;
  if (c.change) c.change(expected);
  EXPECT_EQ(*got, expected) << c.yaml;
}

// A named no-op for cases expecting the plain defaults; a null change with an empty error gives
// the same result.
void nothing(Config&) {}

std::string forced(std::string_view yaml) { return std::string(kForceTree) + std::string(yaml); }

// text-compression: null reads as its field defaults, which equal its section default.
const std::vector<ReadCase> kShapes = {
    {"EmptyFile", "", nothing},
    {"CommentsOnly", "# nothing\n\n# here\n", nothing},
    {"OnlyDocumentMarker", "---\n", nothing},
    {"OnlyNull", "null\n", nothing},
    {"OnlyTilde", "~\n", nothing},
    {"ToolExecutionWithoutValue", "tool-execution:\n",
     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
    {"ToolExecutionEmptyFlowMapping", "tool-execution: {}\n",
     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
    {"ToolExecutionNull", "tool-execution: null\n",
     [](Config& c) { c.tool_execution.require_confirmation_for.clear(); }},
    {"ToolExecutionOnlyEnabled", "tool-execution:\n  enabled: false\n",
     [](Config& c) {
       // A given section starts from ToolExecutionConfig's own field defaults, not the Config
       // default, so the confirmation list is empty even when only enabled is set, as with a bare
       // key, {} or null.
       c.tool_execution.require_confirmation_for.clear();
       c.tool_execution.enabled = false;
     }},
    {"RoutingOnlyThreshold", "routing:\n  confidence-threshold: 0.5\n",
     [](Config& c) { c.routing.confidence_threshold = 0.5f; }},
    {"LoggingOnlyLevel", "logging:\n  level: debug\n", [](Config& c) { c.logging.level = "debug"; }},
    {"ServerEmptySequence", "server: []\n", nullptr, "invalid type: sequence, expected struct ServerConfig"},
    {"RootSequence", "- server\n", nullptr, "invalid type: sequence, expected struct Config"},
    {"RootWord", "hello\n", nullptr, "invalid type: string \"hello\", expected struct Config"},
    {"SkippedKeyVariants",
     "Server: {bind: a}\nserver:\n  upstream_url: b\n  \"bind \": c\n  BIND: d\n", nothing},
    {"UnknownKeyWithAnyValue",
     "defs: &d {q: [1, {r: 2}]}\nserver:\n  extra: {a: [1, *d], b: {c: ~}}\n  more: *d\n  bind: \"1.2.3.4:9\"\n",
     [](Config& c) { c.server.bind = "1.2.3.4:9"; }},
    {"QuotedAndTaggedKeysMatch", "server: {'bind': a, !!str upstream-url: b}\n",
     [](Config& c) {
       // Quoting a key or tagging it !!str still matches the field; the key variants before show
       // that other case, trailing spaces and underscores do not match and are skipped.
       c.server.bind = "a";
       c.server.upstream_url = "b";
     }},
    {"TwoServerEntries", "server: {}\nllm: {}\nserver: {}\n", nullptr,
     "duplicate entry with key `server` (first defined at line 1 column 1)"},
    {"TwoServerEntriesOneQuoted", "server: {}\n'server': {}\n", nullptr,
     "duplicate entry with key `server` (first defined at line 1 column 1)"},
    {"RepeatedKeyUnderUnknownKeySkipped", "defs: {a: 1, a: 2}\nserver: {x: {b: 1, b: 2}, bind: q}\n",
     [](Config& c) { c.server.bind = "q"; }},
    {"RepeatedKeyUnderUnknownKeyTree", forced("defs: {a: 1, a: 2}\n"), nullptr,
     "defs: duplicate entry with key `a` (first defined at line 2 column 8)"},
    {"RepeatedKeyInSection", "server:\n  bind: a\n  bind: b\n", nullptr,
     "server: duplicate entry with key `bind` (first defined at line 2 column 3)"},
    {"SecondDocument", "server: {}\n---\nllm: {}\n", nullptr,
     "deserializing from YAML containing more than one document is not supported"},
    {"FinalDocumentMarker", "server: {}\n---\n", nullptr,
     "deserializing from YAML containing more than one document is not supported"},
    {"UnacceptedDirective", "%YAML 2.0\n---\nserver: {}\n", nullptr, "invalid %YAML directive"},
    {"AcceptedDirective", "%YAML 1.1\n---\nlogging: {level: warn}\n", [](Config& c) { c.logging.level = "warn"; }},
    {"SectionAsAlias", "defs: &d {model: m2}\nllm: *d\n", [](Config& c) { c.llm.model = "m2"; }},
    {"SectionAsAliasTree", forced("defs: &d {model: m2}\nllm: *d\n"), [](Config& c) { c.llm.model = "m2"; }},
};

// Integer fields check their width and name the target type in errors, printing values in decimal
// even when written in hex: 0x10000000000000000 is 2^64, shown as 18446744073709551616. A number
// in quotes is text and rejected unless tagged !!int. A float never fills an integer field, even
// 2.0, and 1e20 prints as 100000000000000000000.0. The tree reading takes a too-wide integer for a
// float field, giving 1e20, and turns 1e39, beyond the float range, into infinity.
const std::vector<ReadCase> kValues = {
    {"JpegQuality300", "image-pipeline: {jpeg-quality: 300}\n", nullptr, "invalid value: integer `300`, expected u8"},
    {"JpegQuality255", "image-pipeline: {jpeg-quality: 255}\n", [](Config& c) { c.image_pipeline.jpeg_quality = 255; }},
    {"JpegQualityNegative", "image-pipeline: {jpeg-quality: -1}\n", nullptr,
     "invalid value: integer `-1`, expected u8"},
    {"U64Max", "server: {upstream-timeout-secs: 18446744073709551615}\n",
     [](Config& c) { c.server.upstream_timeout_secs = 18446744073709551615u; }},
    {"U32Overflow", "llm: {top-k: 4294967296}\n", nullptr, "invalid value: integer `4294967296`, expected u32"},
    {"IntegerBeyond64Bits", "server: {upstream-timeout-secs: 18446744073709551616}\n", nullptr,
     "invalid value: integer `18446744073709551616`, expected u64"},
    {"NegativeBeyond64Bits", "image-pipeline: {jpeg-quality: -9223372036854775809}\n", nullptr,
     "invalid value: integer `-9223372036854775809`, expected u8"},
    {"HexBeyond64Bits", "llm: {top-k: 0x10000000000000000}\n", nullptr,
     "invalid value: integer `18446744073709551616`, expected u32"},
    {"WideIntegerForFloatTree", forced("llm: {temperature: 100000000000000000000}\n"),
     [](Config& c) { c.llm.temperature = 1e20f; }},
    {"HexInteger", "llm: {top-k: 0x10}\n", [](Config& c) { c.llm.top_k = 16; }},
    {"FractionForInteger", "server: {upstream-timeout-secs: 1.5}\n", nullptr,
     "invalid type: floating point `1.5`, expected u64"},
    {"WholeFloatForInteger", "image-pipeline: {jpeg-quality: 2.0}\n", nullptr,
     "invalid type: floating point `2.0`, expected u8"},
    {"LargeFloatForInteger", "server: {upstream-timeout-secs: 1e20}\n", nullptr,
     "invalid type: floating point `100000000000000000000.0`, expected u64"},
    {"QuotedNumberForInteger", "llm: {max-context: \"10\"}\n", nullptr, "invalid type: string \"10\", expected usize"},
    {"TaggedQuotedNumber", "llm: {max-context: !!int \"10\"}\n", [](Config& c) { c.llm.max_context = 10; }},
    {"WholeNumberForFloat", "routing: {confidence-threshold: 1}\n",
     [](Config& c) { c.routing.confidence_threshold = 1.0f; }},
    {"WholeNumberForFloatTree", forced("routing: {confidence-threshold: 1}\n"),
     [](Config& c) { c.routing.confidence_threshold = 1.0f; }},
    // Just above the midpoint between 1 and the next float: rounds up, not to the tie below.
    {"FloatNearestSingle", "routing: {confidence-threshold: 1.000000059604644775390625001}\n",
     [](Config& c) { c.routing.confidence_threshold = std::nextafter(1.0f, 2.0f); }},
    {"FloatNearestSingleTree", forced("routing: {confidence-threshold: 1.000000059604644775390625001}\n"),
     [](Config& c) { c.routing.confidence_threshold = std::nextafter(1.0f, 2.0f); }},
    {"FloatBeyondSingleRangeTree", forced("llm: {temperature: 1e39}\n"),
     [](Config& c) { c.llm.temperature = INFINITY; }},
    {"QuotedFloat", "llm: {temperature: '0.5'}\n", nullptr, "invalid type: string \"0.5\", expected f32"},
    {"NullForUsize", "llm: {max-context: null}\n", nullptr, "invalid type: unit value, expected usize"},
    {"NothingForUsize", "llm:\n  max-context:\n", nullptr, "invalid type: unit value, expected usize"},
    {"NullForBoolean", "cache: {enabled: null}\n", nullptr, "invalid type: unit value, expected a boolean"},
    {"NothingForBoolean", "cache:\n  enabled:\n", nullptr, "invalid type: unit value, expected a boolean"},
    {"NullForModelIsText", "llm: {model: null}\n", [](Config& c) { c.llm.model = "null"; }},
    {"NullForModelTree", forced("llm: {model: null}\n"), nullptr, "invalid type: unit value, expected a string"},
    {"NothingForBindIsEmptyText", "server:\n  bind:\n", [](Config& c) { c.server.bind = ""; }},
    {"BlockScalarForText", "llm:\n  model: |\n    abc\n", [](Config& c) { c.llm.model = "abc\n"; }},
    {"TaggedTextTree", forced("llm: {model: !custom x}\n"), [](Config& c) { c.llm.model = "x"; }},
    {"MappingForText", "llm: {model: {a: 1}}\n", nullptr, "invalid type: map, expected a string"},
    {"WordForList", "tool-execution: {allowed-commands: ls}\n", nullptr, "invalid type: string \"ls\", expected a sequence"},
    {"NothingForList", "tool-execution:\n  allowed-commands:\n",
     [](Config& c) {
       // An empty value gives an empty list, and because the section is given,
       // require_confirmation_for also starts from its empty field default.
       c.tool_execution.allowed_commands.clear();
       c.tool_execution.require_confirmation_for.clear();
     }},
    {"ListItems", "routing: {local-only-intents: [a, 'b', 3]}\n",
     [](Config& c) { c.routing.local_only_intents = {"a", "b", "3"}; }},
    {"ListItemNumberTree", forced("routing: {local-only-intents: [a, 3]}\n"), nullptr,
     "invalid type: integer `3`, expected a string"},
    {"NestedListItem", "routing: {local-only-intents: [[a]]}\n", nullptr, "invalid type: sequence, expected a string"},
    {"FileNull", "logging: {file: null}\n", nothing},
    {"FileTilde", "logging: {file: ~}\n", nothing},
    {"FileNothing", "logging:\n  file:\n", nothing},
    {"FileNullInQuotes", "logging: {file: \"null\"}\n", [](Config& c) { c.logging.file = "null"; }},
    {"FileText", "logging: {file: logs/t.log}\n", [](Config& c) { c.logging.file = "logs/t.log"; }},
    {"FileTreeNull", forced("logging: {file: null}\n"), nothing},
};

// The two readings differ on purpose; each case once as the event reading
// accepts it and once with something else in the file that sends it to the
// value-tree reading.
const std::vector<ReadCase> kBothWays = {
    {"BindNumberEvent", "server: {bind: 8080}\n", [](Config& c) { c.server.bind = "8080"; }},
    {"BindNumberUnknownNullKey", "other: null\nserver: {bind: 8080}\n", [](Config& c) { c.server.bind = "8080"; }},
    {"BindNumberTree", "llm: null\nserver: {bind: 8080}\n", nullptr, "invalid type: integer `8080`, expected a string"},
    {"YesEvent", "image-pipeline: {enabled: no, drop-decorative: On}\n",
     [](Config& c) {
       // The event reading takes YAML 1.1 words such as no and On as booleans; the tree reading
       // rejects yes but accepts FALSE in any case, and quoted "true" stays text and is rejected.
       c.image_pipeline.enabled = false;
       c.image_pipeline.drop_decorative = true;
     }},
    {"YesTree", forced("image-pipeline: {enabled: yes}\n"), nullptr, "invalid type: string \"yes\", expected a boolean"},
    {"QuotedTrue", "image-pipeline: {enabled: \"true\"}\n", nullptr,
     "invalid type: string \"true\", expected a boolean"},
    {"TrueAnyCaseTree", forced("image-pipeline: {enabled: FALSE}\n"),
     [](Config& c) { c.image_pipeline.enabled = false; }},
    {"NumberKeyEvent", "1: x\nlogging: {level: warn}\n", [](Config& c) { c.logging.level = "warn"; }},
    {"NumberKeyTree", forced("1: x\n"), nullptr, "invalid type: integer `1`, expected field identifier"},
    {"NullSectionTree", "llm: null\ncache: ~\n", nothing},
    {"NullSectionValueStillTyped", "llm: null\nserver: {upstream-timeout-secs: \"5\"}\n", nullptr,
     "invalid type: string \"5\", expected u64"},
    {"MergeSkippedByEvent",
     "base: &base {enabled: false}\nimage-pipeline:\n  <<: *base\n  max-dimension: 512\n",
     [](Config& c) { c.image_pipeline.max_dimension = 512; }},
    {"MergeAppliedByTree",
     forced("base: &base {enabled: false}\nimage-pipeline:\n  <<: *base\n  max-dimension: 512\n"),
     [](Config& c) {
       // The tree reading applies the merge key, taking enabled from the anchor, and a key set in
       // the mapping itself wins over the merged one; the event reading treats << as an unknown
       // key and skips it, even with a scalar value.
       c.image_pipeline.enabled = false;
       c.image_pipeline.max_dimension = 512;
     }},
    {"MergeOwnKeyWinsTree", forced("base: &base {max-dimension: 1}\nimage-pipeline: {<<: *base, max-dimension: 2}\n"),
     [](Config& c) { c.image_pipeline.max_dimension = 2; }},
    {"MergeFailureOnlyInTree", forced("image-pipeline: {<<: 5}\n"), nullptr,
     "expected a mapping or list of mappings for merging, but found scalar"},
    {"MergeScalarIgnoredByEvent", "image-pipeline: {<<: 5}\n", nothing},
    {"RecursiveAliasSkippedByEvent", "defs: &d {<<: *d, list: [*d]}\nserver: {bind: a}\n",
     [](Config& c) { c.server.bind = "a"; }},
    {"RecursiveAliasFailsTheTree", forced("defs: &d {<<: *d, list: [*d]}\nserver: {bind: a}\n"), nullptr,
     "encountered recursive merge alias"},
};

// The case name becomes the test name, so names must stay unique within a table.
std::string case_name(const testing::TestParamInfo<ReadCase>& info) { return info.param.name; }

// The same test runs over three tables; the Shapes, Values and BothWays prefixes keep equal names
// in different tables apart.
INSTANTIATE_TEST_SUITE_P(Shapes, Read, testing::ValuesIn(kShapes), case_name);
INSTANTIATE_TEST_SUITE_P(Values, Read, testing::ValuesIn(kValues), case_name);
INSTANTIATE_TEST_SUITE_P(BothWays, Read, testing::ValuesIn(kBothWays), case_name);

// .nan in either case spelling reads as NaN in both readings; rejecting it is left to validate,
// which fails the threshold on NaN.
TEST(ReadFloat, NanIsReadAndLeftToValidation) {
  for (std::string yaml : {std::string("routing: {confidence-threshold: .nan}\n"),
                           forced("routing: {confidence-threshold: .NaN}\n")}) {
    auto c = Config::deserialize(yaml);
    ASSERT_TRUE(c) << yaml;
    EXPECT_TRUE(std::isnan(c->routing.confidence_threshold));
  }
}

// Decimal text rounds to the nearest float, so 0.1 equals the literal 0.1f; -.inf gives negative
// infinity and 2e3 exactly 2000.
TEST(ReadFloat, TakesTheNearestSinglePrecisionValue) {
  auto c = Config::deserialize("llm: {temperature: 0.1, top-p: -.inf, repeat-penalty: 2e3}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->llm.temperature, 0.1f);
  EXPECT_EQ(c->llm.top_p, -INFINITY);
  EXPECT_EQ(c->llm.repeat_penalty, 2000.0f);
}

TEST(ReadErrors, SyntaxErrorKeepsTheParserPosition) {
  auto c = Config::deserialize("server:\n  bind: a\n  x: [1,\n");
  ASSERT_FALSE(c);
  ASSERT_TRUE(c.error().mark);
  EXPECT_EQ(c.error().mark->line, 4u);
}

// Value and document errors debug as Error with text only; a duplicate key adds the line and
// column of its second occurrence, while its message names the first.
TEST(ReadErrors, DebugFormsOfValueAndDocumentErrors) {
  auto big = Config::deserialize("image-pipeline: {jpeg-quality: 300}\n");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().debug(), "Error(\"invalid value: integer `300`, expected u8\")");
  auto second = Config::deserialize("a: 1\n---\n");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().debug(),
            "Error(\"deserializing from YAML containing more than one document is not supported\")");
  auto dup = Config::deserialize("server:\n  bind: a\n  bind: b\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().debug(),
            "Error(\"server: duplicate entry with key `bind` (first defined at line 2 column 3)\", line: 3, column: 3)");
}

// The event reading ignores unknown keys without expanding them; the value-tree
// reading expands every alias, so the cap must stop it.
TEST(ReadLimits, AliasBlowUpFailsInsteadOfExhaustingMemory) {
  // Ten lol items at level 0, and each of nine further levels lists the previous anchor ten times,
  // so l9 stands for 10^10 items. None of these keys is known, so the event reading passes; forced
  // into the tree it stops at the 100000-node cap.
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    laughs += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) laughs += (i ? ", *l" : "*l") + std::to_string(level - 1);
    laughs += "]\n";
  }
  EXPECT_TRUE(Config::deserialize(laughs));
  auto c = Config::deserialize(forced(laughs));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "aliases expand to more than 100000 nodes");

  // Few aliases of one long text, in a list that the event reading copies too.
  std::string wide = "s: &s " + std::string(1 << 20, 'x') + "\ntool-execution: {allowed-commands: [*s";
  // The list holds 21 aliases of a 1 MiB text: 21 × 1048576 = 22020096 bytes, over the
  // 16777216-byte cap on text, so both readings fail with the same message.
  for (int i = 0; i < 20; ++i) wide += ", *s";
  wide += "]}\n";
  for (const std::string& yaml : {wide, forced(wide)}) {
    auto w = Config::deserialize(yaml);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "aliases expand to more than 16777216 bytes of text");
  }
}

// upstream_url is checked only by length and ends. ToolExecutionConfig{} has an empty confirmation
// list while the Config default holds rm, which is why read cases that give the tool-execution
// section clear it.
TEST(Defaults, SectionDefaultsOfAFileWithoutSections) {
  Config c;
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
  EXPECT_EQ(c.server.upstream_url.size(), 28u);
  EXPECT_TRUE(c.server.upstream_url.starts_with("https://"));
  EXPECT_TRUE(c.server.upstream_url.ends_with("/v1"));
  EXPECT_EQ(c.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
  EXPECT_EQ(c.llm.max_context, 8192u);
  EXPECT_EQ(c.routing.fast_local_intents, (std::vector<std::string>{"SHELL", "META"}));
  EXPECT_EQ(c.tool_execution.require_confirmation_for, std::vector<std::string>{"rm"});
  EXPECT_EQ(c.tool_execution.allowed_commands.size(), 11u);
  EXPECT_EQ(c.image_pipeline.allowed_extensions.size(), 6u);
  EXPECT_EQ(c.image_pipeline.ignored_directories.size(), 6u);
  EXPECT_FALSE(c.logging.file);
  EXPECT_EQ(ToolExecutionConfig{}.require_confirmation_for, std::vector<std::string>{});
}

// Different buffer addresses show that file's text is copied, and changes to the copy's list and
// bind leave the original as it was.
TEST(Defaults, CloneIsEqualAndSharesNothing) {
  Config c;
  c.logging.file = "logs/x.log";
  Config copy = c.clone();
  EXPECT_EQ(copy, c);
  EXPECT_NE(copy.logging.file->data(), c.logging.file->data());
  copy.routing.fast_local_intents.push_back("OTHER");
  copy.server.bind = "changed";
  EXPECT_EQ(c.routing.fast_local_intents.size(), 2u);
  EXPECT_EQ(c.server.bind, "127.0.0.1:8080");
}

}  // namespace
}  // namespace tarnwick::config
