/*
 * Tests the helpers that work on chat message values: flattening content to plain text, telling
 * missing content from empty content, deciding which roles act as system, collecting text parts,
 * deep-copying messages and tools, and formatting a chain of errors as one line. The two builders
 * below make content parts for the tables. Each content case is checked against both `text()` and
 * the fmt formatter, so the two are expected to agree.
 */
#include "api_types/helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarnwick::api_types {
namespace {

// Builds a text part from a string. `image_part` builds an image with a fixed URL and no detail;
// the tests only need a part that is not text.
ContentPart text_part(std::string t) { return {ContentPart::Text{std::move(t)}}; }
ContentPart image_part() { return {ImageUrl{.url = "http://x/i.png", .detail = std::nullopt}}; }

TEST(MessageText, JoinsTextPartsWithLineFeeds) {
  struct Case {
    MessageContent content;
    std::string text;
  };
  // Text parts are joined with a line feed and images add nothing. An empty text part still adds
  // its separator: "a", "" and "b" give "a\n\nb", and two empty parts give "\n". Null and Absent
  // read as the empty string.
  const Case cases[] = {
      {{std::string("")}, ""},
      {{std::string("plain\ntext")}, "plain\ntext"},
      {{MessageContent::Parts{}}, ""},
      {{MessageContent::Parts{image_part(), image_part()}}, ""},
      {{MessageContent::Parts{text_part("a"), image_part(), text_part("b")}}, "a\nb"},
      {{MessageContent::Parts{text_part("a"), text_part(""), text_part("b")}}, "a\n\nb"},
      {{MessageContent::Parts{image_part(), text_part("only")}}, "only"},
      {{MessageContent::Parts{text_part(""), text_part("")}}, "\n"},
      {{MessageContent::Null{}}, ""},
      {{MessageContent::Absent{}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(c.content), c.text);
    EXPECT_EQ(fmt::format("{}", c.content), c.text);
  }
}

// An empty string and an empty parts list still count as content. Only the Null and Absent
// variants have none.
TEST(MessageText, OnlyNullAndAbsentHaveNoContent) {
  EXPECT_TRUE(has_no_content({MessageContent::Null{}}));
  EXPECT_TRUE(has_no_content({MessageContent::Absent{}}));
  EXPECT_FALSE(has_no_content({std::string("")}));
  EXPECT_FALSE(has_no_content({MessageContent::Parts{}}));
}

TEST(Roles, DeveloperActsAsSystemAndNoOtherRoleDoes) {
  EXPECT_TRUE(acts_as_system(Role::System));
  EXPECT_TRUE(acts_as_system(Role::Developer));
  for (Role role : {Role::User, Role::Assistant, Role::Tool}) EXPECT_FALSE(acts_as_system(role));
}

// Empty text parts are kept as empty strings; only image parts are dropped.
TEST(CollectTextParts, SkipsImages) {
  EXPECT_EQ(collect_text_parts({text_part("a"), image_part(), text_part("")}),
            (std::vector<std::string>{"a", ""}));
}

// An optional left unset stays unset in the copy. A `tool_calls` that holds an empty vector stays
// engaged rather than collapsing to nullopt.
TEST(Clone, KeepsAbsentAbsentAndEmptyEmpty) {
  ChatMessage bare{Role::User, {std::string("x")}, std::nullopt, std::nullopt, std::nullopt};
  ChatMessage copy = clone(bare);
  EXPECT_FALSE(copy.name || copy.tool_call_id || copy.tool_calls);
  EXPECT_EQ(copy, bare);

  ChatMessage with_empty{Role::Assistant, {MessageContent::Parts{}}, std::nullopt, std::nullopt,
                         std::vector<ToolCall>{}};
  copy = clone(with_empty);
  ASSERT_TRUE(copy.tool_calls.has_value());
  EXPECT_TRUE(copy.tool_calls->empty());
}

TEST(Clone, CopiesAreIndependentOfTheOriginal) {
  ChatMessage original{.role = Role::Assistant,
                       .content = {MessageContent::Parts{text_part("a"), image_part()}},
                       .name = "n",
                       .tool_call_id = "t",
                       .tool_calls = std::vector<ToolCall>{{.id = "c", .type = "function",
                                                            .function = {.name = "f", .arguments = "{}"}}}};
  ChatMessage copy = clone(original);
  EXPECT_EQ(copy, original);
  // Writing into the original after cloning, and then reading the old values from the copy, shows
  // that the copy holds its own parts and tool calls.
  std::get<ContentPart::Text>(std::get<MessageContent::Parts>(original.content.value)[0].value).text = "changed";
  (*original.tool_calls)[0].function.arguments = "[]";
  EXPECT_EQ(text(copy.content), "a");
  EXPECT_EQ((*copy.tool_calls)[0].function.arguments, "{}");
  EXPECT_EQ(clone_tool_calls(*copy.tool_calls), *copy.tool_calls);
  EXPECT_EQ(clone_content_parts(std::get<MessageContent::Parts>(copy.content.value)),
            std::get<MessageContent::Parts>(copy.content.value));

  Tool tool{.type = "function",
            .function = {.name = "f", .description = "d",
                         .parameters = json::Value(json::Value::Object{{"k", json::Value(json::Value::Array{1, 2})}})}};
  Tool tool_copy = clone(tool);
  // Overwrites the first member of the original's parameters object. The copy must still hold the
  // old array, so `clone` copies the JSON value deeply.
  tool.function.parameters->if_object()->begin()->second = json::Value(nullptr);
  EXPECT_EQ(tool_copy.function.parameters,
            json::Value(json::Value::Object{{"k", json::Value(json::Value::Array{1, 2})}}));
}

TEST(FormatErrorChain, ErrorThenEachCause) {
  // A lone error prints only its message. The second constructor argument does not appear in the
  // text.
  error::ChainedError alone("error sending request for url (http://127.0.0.1:9/v1)", "E");
  EXPECT_EQ(format_error_chain(alone), "error sending request for url (http://127.0.0.1:9/v1)");

  error::ChainedError chain(
      "A", "a",
      std::make_unique<error::ChainedError>("B", "b", std::make_unique<error::ChainedError>("C", "c")));
  // Each cause's message follows the one before it, joined by a separator byte sequence with a
  // space on each side.
  EXPECT_EQ(format_error_chain(chain), "A \xe2\x86\x92 B \xe2\x86\x92 C");
}

}  // namespace
}  // namespace tarnwick::api_types
