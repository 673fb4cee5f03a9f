/*
 * Tests load, which builds a Node tree from YAML text. Plain scalars are resolved by kind under
 * the core schema, integers are kept beyond 64 bits, aliases are expanded into copies, and <<
 * merge keys are folded into their mappings. The helpers root_of and find let each test reach a
 * value by its key. Failures come back as an Error whose message, and sometimes mark, the tests
 * pin, including depth and alias-expansion limits passed in through Limits. The recursive-alias
 * cases also show read_document accepting text that load rejects.
 */
#include "yaml/node.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tarnwick::yaml {
namespace {

using Kind = Node::Kind;

// On a failed load this records a non-fatal failure and returns a default Node, so the test keeps
// going and then fails on its own lookups.
Node root_of(const std::string& text) {
  auto root = load(text);
  EXPECT_TRUE(root) << text << ": " << root.error().debug();
  return root ? *root : Node{};
}

// A linear scan that returns the first entry whose key text matches, or nullptr when none does.
const Node* find(const Node& mapping, std::string_view key) {
  for (const Entry& e : mapping.entries)
    if (e.key.text == key) return &e.value;
  return nullptr;
}

struct ScalarCase {
  const char* yaml;  // the value of key v
  Kind kind;
};

class Scalars : public testing::TestWithParam<ScalarCase> {};

TEST_P(Scalars, ResolveByTheCoreSchema) {
  Node root = root_of(std::string("v: ") + GetParam().yaml + "\n");
  const Node* v = find(root, "v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->kind, GetParam().kind) << GetParam().yaml;
}

// Quoting makes a String, and an explicit core tag overrides the text, even !!int on a quoted
// "42". Case matters only in part: NULL is Null but nULL is a String, and yes stays a String. A
// digit run too long for 64 bits is still an Int. A non-core tag yields Tagged on scalars and
// sequences alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scalars,
    testing::Values(ScalarCase{"", Kind::Null}, ScalarCase{"~", Kind::Null}, ScalarCase{"null", Kind::Null},
                    ScalarCase{"NULL", Kind::Null}, ScalarCase{"nULL", Kind::String},
                    ScalarCase{"True", Kind::Bool}, ScalarCase{"fAlse", Kind::Bool}, ScalarCase{"yes", Kind::String},
                    ScalarCase{"42", Kind::Int}, ScalarCase{"-7", Kind::Int}, ScalarCase{"0x1F", Kind::Int},
                    ScalarCase{"1.5", Kind::Float}, ScalarCase{"-.inf", Kind::Float}, ScalarCase{".NaN", Kind::Float},
                    ScalarCase{"1e3", Kind::Float}, ScalarCase{"99999999999999999999", Kind::Int},
                    ScalarCase{"\"42\"", Kind::String}, ScalarCase{"'null'", Kind::String},
                    ScalarCase{"!!str 42", Kind::String}, ScalarCase{"!!int \"42\"", Kind::Int},
                    ScalarCase{"!!float 3", Kind::Float}, ScalarCase{"!custom 5", Kind::Tagged},
                    ScalarCase{"!custom [1]", Kind::Tagged}, ScalarCase{"!!map {}", Kind::Mapping}));

TEST(Node, NumbersKeepTheirValues) {
  Node root = root_of("a: -9223372036854775808\nb: 18446744073709551615\nc: 0o17\nd: 2.5e-1\n");
  // The smallest 64-bit value is held as a negative flag with magnitude 2^63.
  EXPECT_EQ(find(root, "a")->integer, (Integer{true, std::uint64_t{1} << 63, {}}));
  EXPECT_EQ(find(root, "b")->integer, (Integer{false, 18446744073709551615u, {}}));
  // 0o17 is octal, so 1*8 + 7 = 15.
  EXPECT_EQ(find(root, "c")->integer, (Integer{false, 15, {}}));
  EXPECT_EQ(find(root, "d")->number, 0.25);
  Node wide = root_of("a: -18446744073709551616\nb: 0x1ffffffffffffffff\nc: 007\n");
  // Past 64 bits the value survives and decimal() prints it. 0x1ffffffffffffffff is 2^65 - 1, and
  // 007 loses its leading zeros.
  EXPECT_EQ(find(wide, "a")->integer.decimal(), "-18446744073709551616");
  EXPECT_EQ(find(wide, "b")->integer.decimal(), "36893488147419103231");
  EXPECT_EQ(find(wide, "c")->integer.decimal(), "7");
}

TEST(Node, AliasesAreExpandedIntoCopies) {
  Node root = root_of("base: &b {x: [1, 2]}\nuse: *b\n");
  const Node* use = find(root, "use");
  ASSERT_NE(use, nullptr);
  ASSERT_EQ(use->kind, Kind::Mapping);
  const Node* x = find(*use, "x");
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->items.size(), 2u);
  // The copy holds the inner sequence too, down to its second item, 2.
  EXPECT_EQ(x->items[1].integer.magnitude, 2u);
}

TEST(Node, CoreTagWithAForeignTextFails) {
  auto r = load("a: !!int abc\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid value `abc` for tag !!int");
  EXPECT_EQ(r.error().mark, (Mark{1, 4}));
}

TEST(Merge, AddsMissingKeysAndKeepsOwnOnes) {
  Node root = root_of(
      "a: &a {x: 1, y: 1}\n"
      "b: &b {y: 2, z: 2}\n"
      "m: {<<: [*a, *b], x: 0}\n"
      "n: {<<: *b}\n");
  const Node* m = find(root, "m");
  // Three entries: m's own x plus the merged y and z, with the << entry itself removed.
  ASSERT_EQ(m->entries.size(), 3u);
  // An explicit key beats any merged one, so x stays 0 rather than taking a's 1.
  EXPECT_EQ(find(*m, "x")->integer.magnitude, 0u);
  EXPECT_EQ(find(*m, "y")->integer.magnitude, 1u);  // the first merged mapping wins
  EXPECT_EQ(find(*m, "z")->integer.magnitude, 2u);
  EXPECT_EQ(find(*m, "<<"), nullptr);
  // A single alias works as well as a list.
  EXPECT_EQ(find(*find(root, "n"), "z")->integer.magnitude, 2u);
}

TEST(Merge, NestedMergesResolveInsideMergedCopies) {
  Node root = root_of(
      "a: &a {x: 1}\n"
      "b: &b {<<: *a, y: 2}\n"
      "c:\n  inner: {<<: *b}\n");
  const Node* inner = find(*find(root, "c"), "inner");
  ASSERT_NE(inner, nullptr);
  // b's own merge of a is carried into the copy inside c, so inner gets x from a and y from b.
  EXPECT_EQ(find(*inner, "x")->integer.magnitude, 1u);
  EXPECT_EQ(find(*inner, "y")->integer.magnitude, 2u);
}

struct MergeFailure {
  const char* yaml;
  const char* message;
};

class MergeFailures : public testing::TestWithParam<MergeFailure> {};

TEST_P(MergeFailures, FailWithTheirMessage) {
  auto r = load(GetParam().yaml);
  ASSERT_FALSE(r) << GetParam().yaml;
  EXPECT_EQ(r.error().message, GetParam().message);
  // Merge errors carry no position.
  EXPECT_FALSE(r.error().mark);
}

// An empty merge value still counts as a scalar. A list may hold only untagged mappings, so a
// nested list or a tag fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergeFailures,
    testing::Values(
        MergeFailure{"m: {<<: 1}\n", "expected a mapping or list of mappings for merging, but found scalar"},
        MergeFailure{"m: {<<: }\n", "expected a mapping or list of mappings for merging, but found scalar"},
        MergeFailure{"m: {<<: [{a: 1}, x]}\n", "expected a mapping for merging, but found scalar"},
        MergeFailure{"m: {<<: [[{a: 1}]]}\n", "expected a mapping for merging, but found sequence"},
        MergeFailure{"m: {<<: !t {a: 1}}\n", "unexpected tagged value in merge"},
        MergeFailure{"m: {<<: [!t {a: 1}]}\n", "unexpected tagged value in merge"}));

struct RecursiveAlias {
  const char* yaml;
  const char* message;
  Mark mark;
};

class RecursiveAliases : public testing::TestWithParam<RecursiveAlias> {};

// The document reads; only the tree, which would copy such an alias forever, fails.
TEST_P(RecursiveAliases, ReadAsADocumentButFailAsATree) {
  EXPECT_TRUE(read_document(GetParam().yaml)) << GetParam().yaml;
  auto r = load(GetParam().yaml);
  ASSERT_FALSE(r) << GetParam().yaml;
  EXPECT_EQ(r.error().message, GetParam().message);
  EXPECT_EQ(r.error().mark, GetParam().mark);
}

// Each mark points at the alias itself: column 11 for *x in the first case, and the asterisk after
// << in the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecursiveAliases,
    testing::Values(RecursiveAlias{"a: &x [1, *x]\n", "alias `x` refers to a node that contains it", Mark{1, 11}},
                    RecursiveAlias{"a: &x {<<: *x}\n", "encountered recursive merge alias", Mark{1, 12}},
                    RecursiveAlias{"a: &x {<<: [*x]}\n", "encountered recursive merge alias", Mark{1, 13}},
                    RecursiveAlias{"a: &x {k: {<<: *x}}\n", "encountered recursive merge alias", Mark{1, 16}}));

// Nine levels of ten aliases each would expand to a billion nodes.
std::string billion_laughs() {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    // The first item takes no comma, and each later item refers to the previous level's anchor.
    for (int i = 0; i < 10; ++i) text += (i ? ", *l" : "*l") + std::to_string(level - 1);
    text += "]\n";
  }
  return text;
}

TEST(Limits, AliasExpansionIsCapped) {
  auto r = load(billion_laughs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "aliases expand to more than 100000 nodes");
  ASSERT_TRUE(r.error().mark);

  // Since 7 fails and 8 passes, the two copies of a count as 8 nodes, which is the sequence and
  // its three items twice.
  auto small = load("a: &a [1, 2, 3]\nb: [*a, *a]\n", Limits{.max_depth = 256, .max_alias_nodes = 7});
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "aliases expand to more than 7 nodes");
  EXPECT_TRUE(load("a: &a [1, 2, 3]\nb: [*a, *a]\n", Limits{.max_depth = 256, .max_alias_nodes = 8}));

  // The scalar is eight bytes, so two copies make 16: a cap of 15 fails and 16 passes. Fields left
  // out of the initializer keep their defaults.
  auto bytes = load("a: &a 12345678\nb: [*a, *a]\n", Limits{.max_alias_bytes = 15});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "aliases expand to more than 15 bytes of text");
  EXPECT_TRUE(load("a: &a 12345678\nb: [*a, *a]\n", Limits{.max_alias_bytes = 16}));
}

TEST(Limits, AliasCannotNestBeyondTheDepthCap) {
  // Each level stays shallow in the text but the copies nest ever deeper.
  Limits limits{.max_depth = 8, .max_alias_nodes = 100'000};
  // No value in the text sits more than three brackets deep. Yet c's expanded copy holds nine
  // nested sequences inside the root mapping, past max_depth 8.
  auto r = load("a: &a [[[1]]]\nb: &b [[[*a]]]\nc: [[[*b]]]\n", limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "nesting deeper than 8 levels");
}

TEST(Node, EmptyStreamIsNull) {
  auto r = load("# nothing\n");
  ASSERT_TRUE(r);
  // A stream with only a comment loads as a Null node rather than failing.
  EXPECT_EQ(r->kind, Kind::Null);
}

}  // namespace
}  // namespace tarnwick::yaml
