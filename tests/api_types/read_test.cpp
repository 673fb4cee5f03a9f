/*
 * Tests how requests and answers are read from JSON. The reader accepts both the object form and a
 * positional array form. It drops unknown members, treats null as absent for optionals, and
 * narrows numbers into float and u32 fields. For answers, each failure must match an exact message
 * ending in a line and column, and must carry an empty path. `read_ok` and `replaced` build the
 * inputs, and `kAnswer` is the one well-formed answer that the other answer cases are edited from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "api_types/types.hpp"
#include "json/reader.hpp"

namespace tarnwick::api_types {
namespace {

// On failure the expectation records the body and the error text. A default request is then
// returned, so the caller's comparison fails instead of dereferencing an error.
ChatCompletionRequest read_ok(const std::string& body) {
  auto r = ChatCompletionRequest::from_json(body);
  EXPECT_TRUE(r) << body << "\n" << (r ? "" : r.error().text());
  return r ? *r : ChatCompletionRequest{};
}

TEST(ChatCompletionRequestFromJson, KeepsEveryNamedField) {
  // This input exercises the reader's leniency. "user" is unknown and dropped. A role may be given
  // as an object with one key. A part whose type is the number 1 reads as an image, and `[0,
  // text]` reads as text. `image_url` may be a `[url, detail]` array. The duplicated key "b" keeps
  // its last value. Extra keys in parts and in `tool_choice` are ignored. A max_tokens of
  // 4294967295 is the largest u32.
  const auto req = read_ok(R"({
    "model": "gpt", "user": "dropped",
    "messages": [
      {"role": "system", "content": "be brief", "name": null},
      {"role": {"user": null}, "content": [
        {"text": "look", "type": "text", "extra": 1},
        {"type": 1, "image_url": {"url": "http://x/a.png", "detail": null}},
        [0, "tagged by number"],
        {"type": "image_url", "image_url": ["u", "high"]}]},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
      {"role": "tool", "content": "42", "tool_call_id": "c1"}
    ],
    "temperature": 1, "top_p": 0.1, "max_tokens": 4294967295, "stream": true,
    "stream_options": {"include_usage": false},
    "tools": [{"type": "function", "function": {"name": "f", "description": "d",
               "parameters": {"type": "object", "b": 1, "b": [2.5, -3, null]}}}],
    "tool_choice": {"type": "function", "function": {"name": "f", "x": 0}, "y": 0},
    "stop": ["END", ""]
  })");

  ChatCompletionRequest want;
  want.model = "gpt";
  want.messages.push_back({Role::System, {"be brief"}, std::nullopt, std::nullopt, std::nullopt});
  want.messages.push_back({Role::User,
                           {MessageContent::Parts{
                               {ContentPart::Text{"look"}},
                               {ImageUrl{"http://x/a.png", std::nullopt}},
                               {ContentPart::Text{"tagged by number"}},
                               {ImageUrl{"u", "high"}},
                           }},
                           std::nullopt, std::nullopt, std::nullopt});
  want.messages.push_back({Role::Assistant, {""}, std::nullopt, std::nullopt,
                           std::vector<ToolCall>{{"c1", "function", {"f", "{\"a\":1}"}}}});
  want.messages.push_back({Role::Tool, {"42"}, std::nullopt, "c1", std::nullopt});
  // The integer 1 in the input is read into the float field as 1.0.
  want.temperature = 1.0f;
  want.top_p = 0.1f;
  want.max_tokens = 4294967295u;
  want.stream = true;
  want.stream_options = StreamOptions{false};
  want.tools = std::vector<Tool>{
      {"function",
       {"f", "d", json::Value::Object{{"type", "object"}, {"b", json::Value::Array{2.5, -3, nullptr}}}}}};
  want.tool_choice = ToolChoice{ToolChoiceObject{"function", {"f"}}};
  want.stop = std::vector<std::string>{"END", ""};
  EXPECT_EQ(req, want);
}

TEST(ChatCompletionRequestFromJson, NullsAreAbsentAndNumbersNarrow) {
  // Every optional given as null reads as absent. A top_p of 1e39 is beyond float range, so
  // narrowing gives infinity rather than an error.
  const auto req = read_ok(R"({"model":"m","messages":[],"temperature":null,"top_p":1e39,"max_tokens":null,
                               "stream":null,"stream_options":null,"tools":null,"tool_choice":null,"stop":null})");
  EXPECT_FALSE(req.temperature);
  ASSERT_TRUE(req.top_p);
  EXPECT_TRUE(std::isinf(*req.top_p));
  EXPECT_FALSE(req.max_tokens || req.stream || req.stream_options || req.tools || req.tool_choice || req.stop);

  // 0.123456789 is kept as the nearest float, and the integer -3 is read as -3.0.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"temperature":0.123456789})").temperature, 0.123456789f);
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"temperature":-3})").temperature, -3.0f);
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"tool_choice":"none"})").tool_choice, ToolChoice{"none"});
  // Tools in positional array form, with the function as `[name, description, parameters]`. A null
  // parameters reads as an engaged optional holding JSON null, unlike the other nulls.
  const auto params = read_ok(R"({"model":"m","messages":[],"tools":[["t",["f","d",null]]]})");
  ASSERT_TRUE(params.tools);
  ASSERT_TRUE((*params.tools)[0].function.parameters);
  EXPECT_TRUE((*params.tools)[0].function.parameters->is_null());
}

TEST(ChatCompletionRequestFromJson, KeepsTheFormsOfNewerClients) {
  // These are the forms newer clients send. The developer role may be a string or an object. Null
  // content reads as Null, while missing content reads as Absent. `stop` may be a single string. A
  // tool may leave out description and parameters, and a null description is absent while a null
  // parameters is kept as a value.
  const auto req = read_ok(R"({"model":"m","messages":[
      {"role":"developer","content":"rules"},
      {"role":{"developer":null},"content":[]},
      {"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":""}}]},
      {"role":"tool","tool_call_id":"c"}],
    "stop":"END",
    "tools":[{"type":"function","function":{"name":"a"}},
             {"type":"function","function":{"name":"b","description":null,"parameters":null}}]})");
  ChatCompletionRequest want;
  want.model = "m";
  want.messages.push_back({Role::Developer, {"rules"}, std::nullopt, std::nullopt, std::nullopt});
  want.messages.push_back({Role::Developer, {MessageContent::Parts{}}, std::nullopt, std::nullopt, std::nullopt});
  want.messages.push_back({Role::Assistant, {MessageContent::Null{}}, std::nullopt, std::nullopt,
                           std::vector<ToolCall>{{"c", "function", {"f", ""}}}});
  want.messages.push_back({Role::Tool, {MessageContent::Absent{}}, std::nullopt, "c", std::nullopt});
  want.stop = Stop{std::string("END")};
  want.tools = std::vector<Tool>{{"function", {"a", std::nullopt, std::nullopt}},
                                 {"function", {"b", std::nullopt, json::Value(nullptr)}}};
  EXPECT_EQ(req, want);
  // A stop array with one element stays an array and is not turned into a plain string.
  EXPECT_EQ(read_ok(R"({"model":"m","messages":[],"stop":["END"]})").stop, Stop{std::vector<std::string>{"END"}});
}

// --- Answers of the local LLM server ------------------------------------------

const std::string kAnswer =
    R"({"id":"x","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})";

// Replaces the first occurrence of `from`. If it is missing, a failure is recorded and the text
// comes back unchanged, so a mistyped case cannot silently test the unedited answer.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A case pairs an answer body with the exact error text it must produce.
struct AnswerCase {
  std::string body;
  std::string error;  // empty: accepted
};

TEST(ChatCompletionResponseFromJson, FaultsCarryNoPath) {
  // The 126 nested arrays placed in `content`, added to the levels that enclose it, go past the
  // recursion limit. The 200 nested arrays in `deep_extra` sit under an unknown key and are read
  // without error.
  const std::string nested_content = std::string(126, '[') + std::string(126, ']');
  const std::string deep_extra = std::string(200, '[') + std::string(200, ']');
  // Notable outcomes in this table: whitespace after the answer is accepted, but `{}` after it is
  // rejected. A byte-order mark fails at column 1, and empty input fails at column 0. `created`
  // accepts the largest u64 but rejects -1 and 1.0. `total_tokens` rejects a value above u32 and
  // accepts 99, so the usage counts are not checked against each other. Role names are
  // case-sensitive. Tool-call arguments must be a string. A whole answer may be a positional array
  // whose lengths must match the struct.
  const AnswerCase cases[] = {
      {kAnswer + "\n", ""},
      {"  \r\n" + kAnswer + " \t\r\n", ""},
      {kAnswer + " {}", "trailing characters at line 1 column 223"},
      {replaced(kAnswer, R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", ""),
       "missing field `usage` at line 1 column 154"},
      {replaced(kAnswer, R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", "null"),
       "invalid type: null, expected struct Usage at line 1 column 166"},
      // An answer that only calls tools has no text: read like a request's message.
      {replaced(kAnswer, R"("content":"hi")", R"("content":null,"tool_calls":[])"), ""},
      {replaced(kAnswer, R"("content":"hi")", R"("tool_calls":[])"), ""},
      {replaced(kAnswer, R"("content":"hi")", R"("content":5)"),
       "data did not match any variant of untagged enum MessageContent at line 1 column 125"},
      {replaced(kAnswer, R"(,"content":"hi")", ""), ""},
      {replaced(kAnswer, R"("finish_reason":"stop")", R"("finish_reason":null)"),
       "invalid type: null, expected a string at line 1 column 149"},
      {replaced(kAnswer, R"("id":"x",)", R"("id":"x","extra":[{"a":null}],"more":1e999,)"), ""},
      {replaced(kAnswer, R"("index":0,)", R"("index":0,"logprobs":)" + deep_extra + ","), ""},
      {replaced(kAnswer, R"([{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}])", "[]"),
       ""},
      {replaced(kAnswer, R"("created":1)", R"("created":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {replaced(kAnswer, R"("created":1)", R"("created":1.0)"),
       "invalid type: floating point `1.0`, expected u64 at line 1 column 50"},
      {replaced(kAnswer, R"("created":1)", R"("created":18446744073709551615)"), ""},
      {replaced(kAnswer, R"("total_tokens":3)", R"("total_tokens":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 228"},
      {replaced(kAnswer, R"("total_tokens":3)", R"("total_tokens":99)"), ""},
      {replaced(kAnswer, R"("role":"assistant")", R"("role":"ASSISTANT")"),
       "unknown variant `ASSISTANT`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 "
       "column 112"},
      {replaced(kAnswer, R"("role":"assistant")", R"("role":"developer")"), ""},
      {replaced(kAnswer, R"("role":"assistant")", R"("role":{"assistant":null})"), ""},
      {replaced(kAnswer, R"("role":"assistant")", R"("role":7)"), "expected value at line 1 column 102"},
      {replaced(kAnswer, R"("content":"hi")",
                R"("content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{}}}])"),
       "invalid type: map, expected a string at line 1 column 203"},
      {"\xEF\xBB\xBF" + kAnswer, "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {kAnswer.substr(0, 40), "EOF while parsing a string at line 1 column 40"},
      {replaced(kAnswer, R"("content":"hi")", "\"content\":\"\xFF\""), "invalid unicode code point at line 1 column 126"},
      {replaced(kAnswer, R"("content":"hi")", R"("content":)" + nested_content),
       "recursion limit exceeded at line 1 column 247"},
      {R"(["x","o",1,"m",[[0,["assistant","a",null,null,null],"stop"]],[1,2,3]])", ""},
      {R"(["x","o",1,"m",[],[1,2]])", "invalid length 2, expected struct Usage with 3 elements at line 1 column 23"},
      {R"(["x","o",1,"m",[]])", "invalid length 5, expected struct ChatCompletionResponse with 6 elements at line 1 column 18"},
  };
  // A failing case must also leave the error's path empty; only the text, with its line and
  // column, locates the fault.
  for (const auto& c : cases) {
    auto r = ChatCompletionResponse::from_json(c.body);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.body.substr(0, 300);
    if (!r) {
      EXPECT_TRUE(r.error().path.empty());
    }
  }
}

// The well-formed answer reads into the expected value, with its message parsed like a request
// message.
TEST(ChatCompletionResponseFromJson, ReadsTheAnswer) {
  auto r = ChatCompletionResponse::from_json(kAnswer);
  ASSERT_TRUE(r);
  ChatCompletionResponse want{"x", "chat.completion", 1, "m",
                              {{0, {Role::Assistant, {"hi"}, std::nullopt, std::nullopt, std::nullopt}, "stop"}},
                              {1, 2, 3}};
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace tarnwick::api_types
