/*
 * Tests how request values are written back as JSON, both for whole requests through `to_json` and
 * for single values appended to a buffer. The writer puts members in declaration order and leaves
 * out absent optionals. Floats get their shortest spelling, with ".0" or an exponent as needed,
 * and non-finite floats become null. The two tables feed client bytes through the reader and then
 * the writer. `kRewrites` checks the single form the proxy sends. `kKeptForms` checks that newer
 * forms go out unchanged and read back to an equal request.
 */
#include "api_types/write.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "support/chat_messages.hpp"

namespace tarnwick::api_types {
namespace {

using support::message;
using support::user;

// Only the model is set, so the messages list is empty and every optional is absent.
ChatCompletionRequest minimal() {
  ChatCompletionRequest r;
  r.model = "m";
  return r;
}

// Appends one value to an empty buffer through the appending overload of `to_json`.
template <typename T>
std::string written(const T& value) {
  std::string out;
  to_json(out, value);
  return out;
}

TEST(WriteRequest, OnlyModelAndMessagesWhenNothingElseIsPresent) {
  EXPECT_EQ(to_json(minimal()), R"({"model":"m","messages":[]})");
}

TEST(WriteRequest, EveryMemberInDeclarationOrder) {
  // A default-constructed JSON value for parameters is written as null. `top_p` of 1.0 keeps its
  // ".0", so floats never look like integers.
  ChatCompletionRequest r = minimal();
  r.messages.push_back(message(Role::System, "be brief"));
  r.messages.push_back(user("hi"));
  r.temperature = 0.7f;
  r.top_p = 1.0f;
  r.max_tokens = 256;
  r.stream = true;
  r.stream_options = StreamOptions{.include_usage = true};
  r.tools = std::vector<Tool>{{.type = "function",
                               .function = {.name = "f", .description = "d", .parameters = json::Value()}}};
  r.tool_choice = ToolChoice{std::string("auto")};
  r.stop = std::vector<std::string>{"END", "\n"};
  EXPECT_EQ(to_json(r),
            R"({"model":"m","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
            R"("temperature":0.7,"top_p":1.0,"max_tokens":256,"stream":true,"stream_options":{"include_usage":true},)"
            R"("tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],)"
            R"("tool_choice":"auto","stop":["END","\n"]})");
}

TEST(WriteRequest, NumberSpellings) {
  struct Case {
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    std::optional<bool> stream;
    const char* tail;
  };
  // 1.0 gains ".0". 1e-7 and 1e13 switch to exponent form, the latter with a "+" sign.
  // 0.123456789f prints its shortest round-trip form, 0.12345679. Infinity is written as null. The
  // largest u32 is written in full.
  const Case cases[] = {
      {1.0f, std::nullopt, std::nullopt, R"(,"temperature":1.0)"},
      {0.0000001f, std::nullopt, std::nullopt, R"(,"temperature":1e-7)"},
      {10000000000000.0f, std::nullopt, std::nullopt, R"(,"temperature":1e+13)"},
      {0.123456789f, std::nullopt, std::nullopt, R"(,"temperature":0.12345679)"},
      {std::numeric_limits<float>::infinity(), std::nullopt, std::nullopt, R"(,"temperature":null)"},
      {std::nullopt, 4294967295u, std::nullopt, R"(,"max_tokens":4294967295)"},
      {std::nullopt, 0u, std::nullopt, R"(,"max_tokens":0)"},
      {std::nullopt, std::nullopt, false, R"(,"stream":false)"},
  };
  for (const auto& c : cases) {
    ChatCompletionRequest r = minimal();
    r.temperature = c.temperature;
    r.max_tokens = c.max_tokens;
    r.stream = c.stream;
    EXPECT_EQ(to_json(r), std::string(R"({"model":"m","messages":[])") + c.tail + "}");
  }
}

// An engaged empty vector is written as "[]". Only nullopt leaves a member out.
TEST(WriteRequest, EmptyListsAreEmptyArraysAndAbsentListsAreLeftOut) {
  ChatCompletionRequest r = minimal();
  r.tools = std::vector<Tool>{};
  r.stop = std::vector<std::string>{};
  EXPECT_EQ(to_json(r), R"({"model":"m","messages":[],"tools":[],"stop":[]})");
}

TEST(WriteMessage, OptionalMembersOnlyWhenPresent) {
  struct Case {
    ChatMessage message;
    const char* bytes;
  };
  // `name` and `tool_call_id` follow `content` only when set. An empty `tool_calls` is still
  // written. Arguments are written as a JSON string with their quotes escaped, not embedded as
  // JSON.
  const Case cases[] = {
      {user("x"), R"({"role":"user","content":"x"})"},
      {message(Role::Tool, "42", "calc", "c1"),
       R"({"role":"tool","content":"42","name":"calc","tool_call_id":"c1"})"},
      {message(Role::Assistant, "", std::nullopt, std::nullopt, std::vector<ToolCall>{}),
       R"({"role":"assistant","content":"","tool_calls":[]})"},
      {message(Role::Assistant, "", std::nullopt, std::nullopt,
               std::vector<ToolCall>{{.id = "c1",
                                      .type = "function",
                                      .function = {.name = "f", .arguments = R"({"a":[1,"x"]})"}}}),
       R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
       R"("function":{"name":"f","arguments":"{\"a\":[1,\"x\"]}"}}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.message), c.bytes);
}

TEST(WriteMessage, ContentStringEscapes) {
  EXPECT_EQ(written(user("a\nb\tc\"d\\e\x1b/\xc3\xa9")), "{\"role\":\"user\",\"content\":\"a\\nb\\tc\\\"d\\\\e\\u001b/\xc3\xa9\"}");
}

TEST(WriteContent, PartsInTheirOneForm) {
  struct Case {
    MessageContent content;
    const char* bytes;
  };
  // Parts are always written as tagged objects, whatever form they were read from. An image's
  // detail is left out when unset.
  const Case cases[] = {
      {{std::string("")}, R"("")"},
      {{MessageContent::Parts{}}, "[]"},
      {{MessageContent::Parts{{ContentPart::Text{"look"}},
                              {ImageUrl{.url = "data:image/png;base64,AA==", .detail = "low"}},
                              {ImageUrl{.url = "http://x/y.png", .detail = std::nullopt}}}},
       R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA==",)"
       R"("detail":"low"}},{"type":"image_url","image_url":{"url":"http://x/y.png"}}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.content), c.bytes);
}

TEST(WriteToolChoice, ModeStringOrObject) {
  EXPECT_EQ(written(ToolChoice{std::string("none")}), R"("none")");
  EXPECT_EQ(written(ToolChoice{ToolChoiceObject{.type = "function", .function = {.name = "get_weather"}}}),
            R"({"type":"function","function":{"name":"get_weather"}})");
}

TEST(WriteTool, ParametersKeysInByteOrder) {
  json::Value::Object props;
  props.emplace("city", json::Value(json::Value::Object{{"type", json::Value("string")}}));
  json::Value::Object params;
  params.emplace("type", json::Value("object"));
  params.emplace("properties", json::Value(std::move(props)));
  params.emplace("required", json::Value(json::Value::Array{json::Value("city")}));
  // The output is sorted by key bytes, not by insertion order. "Z" sorts before the lowercase
  // keys, and the key starting with byte 0xC3 sorts after every ASCII key. The integer -3 stays an
  // integer, while 1e2 is a double and is written as 100.0.
  params.emplace("Z\xc3\xa9", json::Value(-3));
  params.emplace("\xc3\xa9", json::Value(1e2));
  EXPECT_EQ(written(Tool{.type = "function",
                         .function = {.name = "w", .description = "", .parameters = json::Value(std::move(params))}}),
            "{\"type\":\"function\",\"function\":{\"name\":\"w\",\"description\":\"\",\"parameters\":"
            "{\"Z\xc3\xa9\":-3,\"properties\":{\"city\":{\"type\":\"string\"}},\"required\":[\"city\"],"
            "\"type\":\"object\",\"\xc3\xa9\":100.0}}}");
}


// What a client sent, and what the proxy sends on after reading it.
struct RewriteCase {
  // The bytes a client sent, and the bytes expected after reading and writing them.
  const char* client;
  const char* sent;
};

// Each input is rewritten to one form. Keys are reordered and null optionals dropped. 1e39 becomes
// null. An escaped key name is still matched. Unknown members and a null name are dropped. `\/` is
// written as `/`. A positional request fills its slots in member order: null slots are absent and
// the empty tools array is kept. Parts become tagged objects. Extra `tool_choice` keys are
// dropped. In parameters the duplicate "type" keeps its last value, keys are sorted, and u64's
// largest value is kept exactly.
const RewriteCase kRewrites[] = {
    {R"({"model":"m","messages":[]})", R"({"model":"m","messages":[]})"},
    {R"( { "messages" : [ ] , "model" : "m" } )", R"({"model":"m","messages":[]})"},
    {R"({"model":"m","messages":[],"temperature":null,"stream":false})",
     R"({"model":"m","messages":[],"stream":false})"},
    {R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789})",
     R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.12345679})"},
    {R"({"model":"m","messages":[],"temperature":0.0000001,"top_p":10000000000000})",
     R"({"model":"m","messages":[],"temperature":1e-7,"top_p":1e+13})"},
    {R"({"model":"m","messages":[],"temperature":1e39})", R"({"model":"m","messages":[],"temperature":null})"},
    {R"({"model":"m","messages":[],"max_tokens":4294967295})",
     R"({"model":"m","messages":[],"max_tokens":4294967295})"},
    {R"({"mod\u0065l":"m","messages":[{"role":"user","content":"hi","name":null}],"user":"abc","metadata":{"a":[1,2]}})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"},
    {R"({"model":"m","messages":[{"role":{"user":null},"content":"a\nb\tc\"d\\e\u001b\/\u00e9"}]})",
     "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\\nb\\tc\\\"d\\\\e\\u001b/\xc3\xa9\"}]}"},
    {R"(["m",[["assistant","",null,null,[["c1","function",["f","{\"x\": 1}"]]]]],null,null,null,null,null,[],null,null])",
     R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{\"x\": 1}"}}]}],"tools":[]})"},
    {R"({"model":"m","messages":[{"role":"user","content":[{"text":"t","type":"text","x":1},)"
     R"({"type":1,"image_url":{"url":"u","detail":null,"y":2}},["image_url",["v","low"]]]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"t"},)"
     R"({"type":"image_url","image_url":{"url":"u"}},{"type":"image_url","image_url":{"url":"v","detail":"low"}}]}]})"},
    {R"({"model":"m","messages":[],"tool_choice":{"function":{"name":"f","z":0},"type":"function","q":[]}})",
     R"({"model":"m","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
     R"("parameters":{"type":"object","properties":{"b":{},"a":[1e2,1.0,-7,18446744073709551615,0.1]},)"
     R"("required":["a"],"type":"array","x":null}}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d",)"
     R"("parameters":{"properties":{"a":[100.0,1.0,-7,18446744073709551615,0.1],"b":{}},)"
     R"("required":["a"],"type":"array","x":null}}}]})"},
};

// Forms that today's clients send and that go out exactly as they came: a
// tool round trip's assistant message, the developer role, a plain stop
// string, a tool without description or parameters.
const RewriteCase kKeptForms[] = {
    {R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"42","tool_call_id":"c1"}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
     R"("function":{"name":"f","arguments":"{}"}}]},{"role":"tool","content":"42","tool_call_id":"c1"}]})"},
    {R"({"model":"m","messages":[{"tool_calls":[],"role":"assistant"}]})",
     R"({"model":"m","messages":[{"role":"assistant","tool_calls":[]}]})"},
    {R"({"model":"m","messages":[{"role":"user","content":null},{"role":"tool"},{"role":"system","name":"s"}]})",
     R"({"model":"m","messages":[{"role":"user","content":null},{"role":"tool"},{"role":"system","name":"s"}]})"},
    // The array form has a place for content, so it can only be null there.
    {R"({"model":"m","messages":[["assistant",null,null,null,null]]})",
     R"({"model":"m","messages":[{"role":"assistant","content":null}]})"},
    {R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":{"developer":null},"content":"x"}]})",
     R"({"model":"m","messages":[{"role":"developer","content":"be brief"},{"role":"developer","content":"x"}]})"},
    {R"({"model":"m","messages":[],"stop":"END"})", R"({"model":"m","messages":[],"stop":"END"})"},
    {R"({"model":"m","messages":[],"stop":""})", R"({"model":"m","messages":[],"stop":""})"},
    {R"({"model":"m","messages":[],"stop":["a","b"]})", R"({"model":"m","messages":[],"stop":["a","b"]})"},
    {R"({"model":"m","messages":[],"stop":["END"]})", R"({"model":"m","messages":[],"stop":["END"]})"},
    {R"({"model":"m","messages":[],"stop":[]})", R"({"model":"m","messages":[],"stop":[]})"},
    {R"({"model":"m","messages":[],"stop":null})", R"({"model":"m","messages":[]})"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"parameters":{"b":1,"a":{}},"name":"f"}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":{"a":{},"b":1}}}]})"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d"}}]})"},
    // Null parameters are a value; a null description is absent, as every optional's null.
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":null,"parameters":null}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})"},
    {R"({"model":"m","messages":[],"tools":[["function",["f",null,null]]]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","parameters":null}}]})"},
};

// Beyond matching the expected bytes, the written text must parse back to a value equal to the
// request that produced it.
TEST(WriteRequest, NewerClientFormsGoOutAsTheyCame) {
  for (const auto& c : kKeptForms) {
    auto request = ChatCompletionRequest::from_json(c.client);
    ASSERT_TRUE(request.has_value()) << c.client << "\n" << request.error().text();
    const std::string sent = to_json(*request);
    EXPECT_EQ(sent, c.sent) << c.client;
    // What went out reads back to the same value.
    EXPECT_EQ(ChatCompletionRequest::from_json(sent), *request) << sent;
  }
}

TEST(WriteMessage, ContentWithoutTextKeepsItsForm) {
  // Null content is written as an explicit null, while Absent content leaves the `content` key out
  // entirely.
  ChatMessage null_content = message(Role::Assistant, MessageContent{MessageContent::Null{}});
  ChatMessage no_content = message(Role::Developer, MessageContent{MessageContent::Absent{}}, "d");
  EXPECT_EQ(written(null_content), R"({"role":"assistant","content":null})");
  EXPECT_EQ(written(no_content), R"({"role":"developer","name":"d"})");
  EXPECT_EQ(written(MessageContent{MessageContent::Null{}}), "null");
}

// Only the written bytes are compared here. The rewritten form is not read back.
TEST(WriteRequest, ClientRequestsGoOutInTheirOneForm) {
  for (const auto& c : kRewrites) {
    auto request = ChatCompletionRequest::from_json(c.client);
    ASSERT_TRUE(request.has_value()) << c.client << "\n" << request.error().text();
    EXPECT_EQ(to_json(*request), c.sent) << c.client;
  }
}

}  // namespace
}  // namespace tarnwick::api_types
