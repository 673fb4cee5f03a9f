/*
 * Tests read_chat_request_body by comparing one string per case. answer() renders the real result
 * as "200" or as the status and body text, and expected() builds the same string from a Case,
 * taking the data prefix for 422 and the syntax prefix otherwise. The cases fix each message, the
 * path before it and the column, for body faults, Content-Type checks, the size limit and
 * BodyRejection's statuses.
 */
#include "api_types/body.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::api_types {
namespace {

// The prefix for every failing status other than 422; in these cases that is always 400.
constexpr const char* kSyntax = "Failed to parse the request body as JSON: ";
// The prefix for 422, where the JSON parsed but did not fit the request types.
constexpr const char* kData = "Failed to deserialize the JSON body into the target type: ";

struct Case {
  std::string body;
  unsigned status;    // 200: accepted
  std::string text;   // the answer text after its prefix
};

// Any success reads as "200", so accepted cases check only that the body was accepted, not what it
// decoded to.
std::string answer(std::optional<std::string_view> content_type, std::string_view body) {
  auto r = read_chat_request_body(content_type, body);
  if (r) return "200";
  return std::to_string(r.error().status()) + " " + r.error().body_text();
}

std::string expected(const Case& c) {
  if (c.status == 200) return "200";
  return std::to_string(c.status) + " " + (c.status == 422 ? kData : kSyntax) + c.text;
}

// Every body is sent as application/json, and the body labels a failing check.
void expect_all(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(answer("application/json", c.body), expected(c)) << c.body;
}

// Opens the messages array, so a case appends message objects and then "]}". The prefix is 25
// bytes, so a column in such a case is 25 plus the offset in the appended text.
const std::string kMsg = R"({"model":"m","messages":[)";  // 25 bytes
// Ends after a comma, so a case appends more members and the closing brace. With 27 bytes,
// "max_tokens":1.0} reports column 43: 27 plus the 16 characters up to the value's last digit.
const std::string kReq = R"({"model":"m","messages":[],)";  // 27 bytes

TEST(ReadChatRequestBody, TopLevelFaults) {
  // Columns mark the last character read when the fault shows. {"model":"m"} is 13 bytes, so the
  // missing messages is reported at 13, its closing brace, and an empty body gives column 0. A
  // space before the colon moves the duplicate from column 20 to 21. Text after a complete object
  // is ignored. Unlisted members may repeat and carry invalid text, while the same invalid byte in
  // model gives 400.
  expect_all({
      {"", 400, "EOF while parsing a value at line 1 column 0"},
      {R"({"model":"m"})", 422, "missing field `messages` at line 1 column 13"},
      {R"({"messages":[]})", 422, "missing field `model` at line 1 column 15"},
      {"{}", 422, "missing field `model` at line 1 column 2"},
      {R"({"model":5,"messages":[]})", 422, "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"model":"a","model":"b"})", 422, "duplicate field `model` at line 1 column 20"},
      {R"({"model":"a","model" :"a"})", 422, "duplicate field `model` at line 1 column 21"},
      {R"({"model":"m" "messages":[]})", 400, "expected `,` or `}` at line 1 column 14"},
      {R"({"model":"m","messages":[],})", 400, "trailing comma at line 1 column 28"},
      {"null", 422, "invalid type: null, expected struct ChatCompletionRequest at line 1 column 4"},
      {R"("x")", 422, "invalid type: string \"x\", expected struct ChatCompletionRequest at line 1 column 3"},
      {"[]", 422, "invalid length 0, expected struct ChatCompletionRequest with 10 elements at line 1 column 2"},
      {"x", 400, "expected value at line 1 column 1"},
      {R"({"model":"m","messages":[]} trailing)", 200, ""},
      {R"({"model":"m"} xyz)", 422, "missing field `messages` at line 1 column 13"},
      // The first fault in document order wins over a later broken syntax.
      {R"({"model":5,"messages":[})", 422, "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\n  \"model\": 5,\n  \"messages\": []\n}", 422,
       "model: invalid type: integer `5`, expected a string at line 2 column 12"},
      // Keys match exactly, after escapes; unlisted keys may repeat.
      {R"({"mod\u0065l":"m","messages":[]})", 200, ""},
      {R"({"Model":"m","messages":[]})", 422, "missing field `model` at line 1 column 27"},
      {R"({"mod\u0065l":5,"messages":[]})", 422,
       "model: invalid type: integer `5`, expected a string at line 1 column 15"},
      {R"({"model":"m","x":1,"x":{"a":[1,2]},"user":"abc","messages":[]})", 200, ""},
      {R"({"model":"m","mess\qages":[]})", 400, "invalid escape at line 1 column 20"},
      {"{\"model\":\"\xFF\",\"messages\":[]}", 400, "model: invalid unicode code point at line 1 column 12"},
      {"{\"model\":\"m\",\"x\":\"\xFF\\uDC00\",\"messages\":[]}", 200, ""},
  });
}

TEST(ReadChatRequestBody, ScalarFields) {
  // Integers must fit u32: 4294967295 passes and 4294967296 fails. 1.0 and 1e3 count as floating
  // point, with 1e3 shown as 1000.0. Past 64 bits a literal becomes a float, shown as
  // 1.8446744073709552e+19. 1e400 is a 400 "number out of range" rather than a type fault. For
  // "max_tokens":-1 the column is 27 + 15 = 42.
  expect_all({
      {kReq + R"("max_tokens":0,"temperature":null,"top_p":1,"stream":false})", 200, ""},
      {kReq + R"("max_tokens":4294967295})", 200, ""},
      {kReq + R"("max_tokens":1.0})", 422, "max_tokens: invalid type: floating point `1.0`, expected u32 at line 1 column 43"},
      {kReq + R"("max_tokens":1e3})", 422, "max_tokens: invalid type: floating point `1000.0`, expected u32 at line 1 column 43"},
      {kReq + R"("max_tokens":-1})", 422, "max_tokens: invalid value: integer `-1`, expected u32 at line 1 column 42"},
      {kReq + R"("max_tokens":4294967296})", 422,
       "max_tokens: invalid value: integer `4294967296`, expected u32 at line 1 column 50"},
      {kReq + R"("max_tokens":18446744073709551615})", 422,
       "max_tokens: invalid value: integer `18446744073709551615`, expected u32 at line 1 column 60"},
      {kReq + R"("max_tokens":18446744073709551616})", 422,
       "max_tokens: invalid type: floating point `1.8446744073709552e+19`, expected u32 at line 1 column 60"},
      {kReq + R"("max_tokens":"5"})", 422, "max_tokens: invalid type: string \"5\", expected u32 at line 1 column 43"},
      {kReq + R"("stop":"END"})", 200, ""},
      {kReq + R"("stop":["END"]})", 200, ""},
      {kReq + R"("stream":"true"})", 422, "stream: invalid type: string \"true\", expected a boolean at line 1 column 42"},
      {kReq + R"("stream_options":{}})", 422, "stream_options: missing field `include_usage` at line 1 column 46"},
      {kReq + R"("stream_options":null})", 200, ""},
      {kReq + R"("stream_options":{"include_usage":1}})", 422,
       "stream_options.include_usage: invalid type: integer `1`, expected a boolean at line 1 column 62"},
      {kReq + R"("temperature":"hot"})", 422, "temperature: invalid type: string \"hot\", expected f32 at line 1 column 46"},
      {kReq + R"("temperature":[1]})", 422, "temperature: invalid type: sequence, expected f32 at line 1 column 41"},
      {kReq + R"("temperature":1e400})", 400, "temperature: number out of range at line 1 column 46"},
      // A null member counts as seen.
      {kReq + R"("temperature":null,"temperature":1})", 422, "duplicate field `temperature` at line 1 column 59"},
  });
}

TEST(ReadChatRequestBody, ArrayForms) {
  // In array form a request has exactly ten elements and a message five, and the eight places
  // after model and messages may all be null. A shorter array fails with 422 at its closing
  // bracket, since ["m", []] is 9 bytes. An eleventh element gives 400. Paths name positions, such
  // as [6] for the StreamOptions place.
  expect_all({
      {R"(["m", []])", 422, "invalid length 2, expected struct ChatCompletionRequest with 10 elements at line 1 column 9"},
      {R"(["m", [], null, null, null, null, null, null, null, null])", 200, ""},
      {R"(["m", [], null, null, null, null, null, null, null, null, 1])", 400, "trailing characters at line 1 column 59"},
      {R"(["m", [], null, null, null, null, null, null, null, null,])", 400, "trailing comma at line 1 column 58"},
      {R"([1])", 422, "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {kMsg + R"(["user", "hi"]]})", 422,
       "messages[0]: invalid length 2, expected struct ChatMessage with 5 elements at line 1 column 39"},
      {R"(["m", [["user", "x", null, null, null, 5]]])", 400, "[1][0]: trailing characters at line 1 column 40"},
      {R"(["m", [["user", "x", null, null, []]], null, null, null, null, {"include_usage": true}, [], "auto", []])", 200, ""},
      {R"(["m", [], null, null, null, null, [], null, null, null])", 422,
       "[6]: invalid length 0, expected struct StreamOptions with 1 element at line 1 column 36"},
  });
}

TEST(ReadChatRequestBody, Messages) {
  // A role is a string or a one-key map whose value is null, and names must match case exactly.
  // Empty or two-key maps, null and numbers give 400 "expected value" rather than 422. A syntax
  // fault that comes before the next key is known shows that key as "?". {"role":"bot" is 13
  // bytes, so its column is 25 + 13 = 38.
  expect_all({
      {kMsg + R"({"role":"user"}]})", 200, ""},
      {kMsg + R"({"content":"x"}]})", 422, "messages[0]: missing field `role` at line 1 column 40"},
      {kMsg + R"({"role":"developer","content":"x"}]})", 200, ""},
      {kMsg + R"({"role":{"developer":null},"content":"x"}]})", 200, ""},
      {kMsg + R"({"role":"Developer","content":"x"}]})", 422,
       "messages[0].role: unknown variant `Developer`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer` at line 1 column 44"},
      {kMsg + R"({"role":{"Developer":null},"content":"x"}]})", 422,
       "messages[0].role: unknown variant `Developer`, expected one of `system`, `user`, `assistant`, `tool`, "
       "`developer` at line 1 column 45"},
      {kMsg + R"({"role":"bot","content":"x"}]})", 422,
       "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 38"},
      {kMsg + R"({"role":"User","content":"x"}]})", 422,
       "messages[0].role: unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 39"},
      {kMsg + R"({"role":{"user":null},"content":"x"}]})", 200, ""},
      {kMsg + R"({"role":{"user":5},"content":"x"}]})", 422,
       "messages[0].role.user: invalid type: integer `5`, expected unit at line 1 column 42"},
      {kMsg + R"({"role":{"bot":null},"content":"x"}]})", 422,
       "messages[0].role: unknown variant `bot`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 39"},
      {kMsg + R"({"role":{},"content":"x"}]})", 400, "messages[0].role: expected value at line 1 column 35"},
      {kMsg + R"({"role":{"user":null,"system":null},"content":"x"}]})", 400,
       "messages[0].role: expected value at line 1 column 46"},
      {kMsg + R"({"role":null,"content":"x"}]})", 400, "messages[0].role: expected value at line 1 column 34"},
      {kMsg + R"({"role":1,"content":"x"}]})", 400, "messages[0].role: expected value at line 1 column 34"},
      {kMsg + R"({"role":"user" "content":"x"}]})", 400, "messages[0].?: expected `,` or `}` at line 1 column 41"},
      {kMsg + R"({"role":"user","content":"x","name":null,"tool_call_id":null,"tool_calls":null}]})", 200, ""},
      {kMsg + R"({"role":"user","content":"x"},{"role":"tool","content":5}]})", 422,
       "messages[1].content: data did not match any variant of untagged enum MessageContent at line 1 column 82"},
      {kMsg + R"({"role":"user","content":"x"} {}]})", 400, "messages: expected `,` or `]` at line 1 column 56"},
  });
}

TEST(ReadChatRequestBody, Content) {
  const std::string untagged = "data did not match any variant of untagged enum MessageContent";
  // Content is null, a string or an array of parts, each of which may be empty. Other shapes give
  // the untagged 422 one character past the value: {"role":"user","content":1 is 26 bytes, so the
  // 1 sits at column 51 and is reported at 52. Escape and surrogate faults inside content keep 400
  // and their own path.
  expect_all({
      {kMsg + R"({"role":"user","content":null}]})", 200, ""},
      {kMsg + R"({"role":"assistant","content":null,"tool_calls":[]},{"role":"tool","tool_call_id":"c"}]})", 200, ""},
      {kMsg + R"({"role":"user","content":nul}]})", 400, "messages[0].content: expected ident at line 1 column 54"},
      {kMsg + R"({"role":"user","content":null,"content":null}]})", 422,
       "messages[0]: duplicate field `content` at line 1 column 64"},
      {kMsg + R"({"role":"user","content":1}]})", 422, "messages[0].content: " + untagged + " at line 1 column 52"},
      {kMsg + R"({"role":"user","content":5}]})", 422, "messages[0].content: " + untagged + " at line 1 column 52"},
      // Not the last member: just past the value and the whitespace after it.
      {kMsg + R"({"role":"user","content":true , "name":"x"}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 55"},
      {kMsg + R"({"role":"user","content":{"type":"text","text":"hi"}}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 78"},
      {kMsg + R"({"role":"user","content":["a"]}]})", 422, "messages[0].content: " + untagged + " at line 1 column 56"},
      {kMsg + R"({"role":"user","content":[{"type":"Text","text":"a"}]}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 79"},
      {kMsg + R"({"role":"user","content":[{"type":"image_url","image_url":"u"}]}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 89"},
      {kMsg + R"({"role":"user","content":[{"type":"text","text":"a","type":"text"}]}]})", 422,
       "messages[0].content: " + untagged + " at line 1 column 93"},
      {kMsg + R"({"role":"user","content":[]}]})", 200, ""},
      {kMsg + R"({"role":"user","content":""}]})", 200, ""},
      {kMsg + R"({"role":"user","content":[{"text":"a","type":"text","x":[1]},{"type":1,"image_url":["u",null]}]}]})",
       200, ""},
      // Faults of the text itself keep their own kind and place.
      {kMsg + R"({"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"\q"}]}]})", 400,
       "messages[0].content[1].text: invalid escape at line 1 column 103"},
      {kMsg + R"({"role":"user","content":"\udc00"}]})", 400,
       "messages[0].content: lone leading surrogate in hex escape at line 1 column 57"},
      {kMsg + R"({"role":"user","content":[{"type":"x"},{"a":1,}]}]})", 400,
       "messages[0].content[1].?: trailing comma at line 1 column 72"},
  });
}

TEST(ReadChatRequestBody, Stop) {
  // stop takes a string, an array of strings or null. A number, boolean or map fails as not a
  // sequence, and a bad item is named by its index. "stop":5 adds 8 to 27, giving 35.
  expect_all({
      {kReq + R"("stop":["END",""]})", 200, ""},
      {kReq + R"("stop":null})", 200, ""},
      {kReq + R"("stop":5})", 422, "stop: invalid type: integer `5`, expected a sequence at line 1 column 35"},
      {kReq + R"("stop":true})", 422, "stop: invalid type: boolean `true`, expected a sequence at line 1 column 38"},
      {kReq + R"("stop":{"a":"b"}})", 422, "stop: invalid type: map, expected a sequence at line 1 column 34"},
      {kReq + R"("stop":["a",5]})", 422, "stop[1]: invalid type: integer `5`, expected a string at line 1 column 40"},
      {kReq + R"("stop":"a\q"})", 400, "stop: invalid escape at line 1 column 38"},
  });
}

TEST(ReadChatRequestBody, ToolsAndToolChoice) {
  const std::string untagged = "data did not match any variant of untagged enum ToolChoice";
  // tool_choice accepts any string, a two-element array, null, or a function object naming a
  // function, where unknown members are ignored. A missing name, an extra element or a repeated
  // type gives the untagged 422. A tool needs only its function name, and its type may be any
  // string. A tool call needs an id and a string arguments.
  expect_all({
      {kReq + R"("tool_choice":"auto"})", 200, ""},
      {kReq + R"("tool_choice":"anything at all"})", 200, ""},
      {kReq + R"("tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})", 200, ""},
      {kReq + R"("tool_choice":{"type":"function"}})", 422, "tool_choice: " + untagged + " at line 1 column 61"},
      {kReq + R"("tool_choice":{"type":"function","function":{}}})", 422, "tool_choice: " + untagged + " at line 1 column 75"},
      {kReq + R"("tool_choice":5})", 422, "tool_choice: " + untagged + " at line 1 column 43"},
      {kReq + R"("tool_choice":["function",["f"]]})", 200, ""},
      {kReq + R"("tool_choice":["function",["f"],1]})", 422, "tool_choice: " + untagged + " at line 1 column 62"},
      {kReq + R"("tool_choice":{"type":"function","function":{"name":"f"},"type":"x"}})", 422,
       "tool_choice: " + untagged + " at line 1 column 96"},
      {kReq + R"("tool_choice":null})", 200, ""},
      {kReq + R"("tools":[{"type":"function","function":{"name":"f","parameters":{}}}]})", 200, ""},
      {kReq + R"("tools":[{"type":"function","function":{"name":"f"}}]})", 200, ""},
      {kReq + R"("tools":[{"type":"function","function":{"description":"d","parameters":{}}}]})", 422,
       "tools[0].function: missing field `name` at line 1 column 101"},
      {kReq + R"("tools":[{"type":"function","function":{"name":"f","description":5}}]})", 422,
       "tools[0].function.description: invalid type: integer `5`, expected a string at line 1 column 93"},
      {kReq + R"("tools":[{"type":"function","function":{"name":"f","parameters":1,"parameters":null}}]})", 422,
       "tools[0].function: duplicate field `parameters` at line 1 column 105"},
      {kReq + R"("tools":[{"type":"x","function":{"name":"f","description":"d","parameters":null}}]})", 200, ""},
      {kReq + R"("tools":[{"type":"x","function":{"name":"f","description":"d","parameters":{"a":[1,)", 400,
       "tools[0].function.parameters.a: EOF while parsing a value at line 1 column 110"},
      {kReq + R"("tools":null})", 200, ""},
      {kReq + R"("tools":[]})", 200, ""},
      {kMsg + R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{}"}}]}]})",
       422, "messages[0].tool_calls[0]: missing field `id` at line 1 column 132"},
      {kMsg + R"({"role":"assistant","content":"","tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":{}}}]}]})",
       422, "messages[0].tool_calls[0].function.arguments: invalid type: map, expected a string at line 1 column 135"},
  });
}

// n opening brackets, then n closing ones: nested(2) is "[[]]".
std::string nested(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

TEST(ReadChatRequestBody, NestingBudget) {
  // Unlisted members nest without limit; decoded values have 127 levels.
  expect_all({{R"({"model":"m","x":)" + nested(200) + R"(,"messages":[]})", 200, ""}});
  // The path counts the arrays reached: content plus 124 indices makes 125 arrays, so under the
  // request, messages and message the failing bracket is at level 128. Its column is 25 + 25 + 125
  // = 175.
  std::string path = "messages[0].content";
  for (int i = 0; i < 124; ++i) path += "[0]";
  // nested(124) ends at 25 + 25 + 248 = 298, so the untagged fault lands on the closing brace at
  // 299.
  expect_all({
      {kMsg + R"({"role":"user","content":)" + nested(200) + "}]}", 400,
       path + ": recursion limit exceeded at line 1 column 175"},
      // 124 content levels under request, list and message still fit; those
      // arrays fit no shape, so the content fault follows.
      {kMsg + R"({"role":"user","content":)" + nested(124) + "}]}", 422,
       "messages[0].content: data did not match any variant of untagged enum MessageContent at line 1 column 299"},
  });
  // Under request, tools, tool, function and parameters, 124 arrays again put the failing bracket
  // at level 128. The 102 bytes before the value plus 124 brackets give column 226.
  std::string params = "tools[0].function.parameters";
  for (int i = 0; i < 123; ++i) params += "[0]";
  expect_all({{kReq + R"("tools":[{"type":"x","function":{"name":"f","description":"d","parameters":)" + nested(130) +
                   "}}]}",
               400, params + ": recursion limit exceeded at line 1 column 226"}});
}

// The Content-Type is judged before the body: without one, both an empty body and a 3,000,000-byte
// body get 415.
TEST(ReadChatRequestBody, ContentTypeComesFirst) {
  const std::string ok = R"({"model":"m","messages":[]})";
  const std::string unsupported = "415 Expected request with `Content-Type: application/json`";
  EXPECT_EQ(answer(std::nullopt, ""), unsupported);
  EXPECT_EQ(answer(std::nullopt, std::string(3'000'000, ' ')), unsupported);
  // Near misses fail: other types, a missing subtype, a parameter without a value, control or
  // non-ASCII bytes, a leading space, or an unclosed quote.
  for (const char* type : {"text/json", "application/jsonx", "application", "application/", "/json", "application/json;",
                           "application/json; charset", "application/json\x01", "application/json\xC3\xA9",
                           " application/json", "application/json;a=\"b"}) {
    EXPECT_EQ(answer(type, ok), unsupported) << type;
  }
  // Matching ignores case and accepts +json suffixes, a charset parameter even after a space, and
  // a trailing tab.
  for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                           "application/vnd.api+json", "application/json ;charset=\"utf-8\"", "APPLICATION/LD+JSON",
                           "application/json\t"}) {
    EXPECT_EQ(answer(type, ok), "200") << type;
  }
}

TEST(ReadChatRequestBody, SizeLimitIsTwoMebibytes) {
  // Spaces pad the body to exactly MAX_REQUEST_BODY_BYTES and it still parses; one more byte gives
  // 413.
  std::string body = R"({"model":"m","messages":[]})";
  body.resize(MAX_REQUEST_BODY_BYTES, ' ');
  EXPECT_EQ(answer("application/json", body), "200");
  body.push_back(' ');
  EXPECT_EQ(answer("application/json", body), "413 Failed to buffer the request body: length limit exceeded");
}

TEST(BodyRejection, StatusesAndTexts) {
  // A read failure is 400 and keeps its cause after the buffer prefix; too large is 413 and a
  // wrong type 415.
  const auto failed = BodyRejection::body_read_failed("connection reset");
  EXPECT_EQ(failed.status(), 400u);
  EXPECT_EQ(failed.body_text(), "Failed to buffer the request body: connection reset");
  EXPECT_EQ(BodyRejection::body_too_large().status(), 413u);
  EXPECT_EQ(BodyRejection::unsupported_content_type().status(), 415u);
}

}  // namespace
}  // namespace tarnwick::api_types
