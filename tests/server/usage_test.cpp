/*
 * Checks read_usage against a table of response bodies. For a body that is one JSON value, it must
 * return the counts from a top-level object's "usage" member, with 0 for any count it does not
 * take. For anything else it must return none. The single test walks every row and also requires
 * that read_usage refuses exactly the bodies json::parse_value refuses, so the two readers agree
 * on what counts as JSON.
 */
#include "server/usage.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace tarnwick::server {
namespace {

// One table row: `name` labels failures through SCOPED_TRACE, and `body` goes to read_usage as
// given.
struct UsageCase {
  const char* name;
  std::string body;
  std::optional<UsageTokens> expected;  // none: not one JSON value
};

// Builds an expected result so rows stay short. tokens(0, 0) marks a body that was read but gave
// no usable count, which differs from none.
std::optional<UsageTokens> tokens(std::uint64_t prompt, std::uint64_t completion) {
  return UsageTokens{prompt, completion};
}

// Wraps `inner` in `depth` arrays, e.g. nested(3, "1") gives "[[[1]]]". The rows use it just under
// json::JSON_MAX_DEPTH, at it, and once more below two object levels, to probe the depth limit
// from both sides.
std::string nested(std::size_t depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::vector<UsageCase> usage_cases() {
  // Rows that must be refused use this, so their expected column reads as a single word.
  const auto none = std::nullopt;
  return {
      // Where the numbers are read.
      {"both", R"({"usage":{"prompt_tokens":12,"completion_tokens":7}})", tokens(12, 7)},
      {"beside other members", R"({"id":"x","choices":[{"message":{"content":"hi \"there\""}}],"usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2},"z":null})", tokens(1, 2)},
      {"prompt only", R"({"usage":{"prompt_tokens":12}})", tokens(12, 0)},
      {"negative and fraction", R"({"usage":{"prompt_tokens":-1,"completion_tokens":12.5}})", tokens(0, 0)},
      {"whole float and text", R"({"usage":{"prompt_tokens":12.0,"completion_tokens":"3"}})", tokens(0, 0)},
      {"exponent", R"({"usage":{"prompt_tokens":1e2,"completion_tokens":-0}})", tokens(0, 0)},
      {"above int64", R"({"usage":{"prompt_tokens":18446744073709551615,"completion_tokens":9223372036854775808}})",
       tokens(18446744073709551615u, 9223372036854775808u)},
      {"above uint64 is a float", R"({"usage":{"prompt_tokens":18446744073709551616}})", tokens(0, 0)},
      {"most negative", R"({"usage":{"prompt_tokens":-9223372036854775808,"completion_tokens":4}})", tokens(0, 4)},
      {"tokens as containers", R"({"usage":{"prompt_tokens":{"a":1},"completion_tokens":[5]}})", tokens(0, 0)},
      {"null usage", R"({"usage":null})", tokens(0, 0)},
      {"usage as an array", R"({"usage":[{"prompt_tokens":1}]})", tokens(0, 0)},
      {"no usage", R"({"choices":[]})", tokens(0, 0)},
      {"usage deeper down only", R"({"data":{"usage":{"prompt_tokens":5,"completion_tokens":6}}})", tokens(0, 0)},
      {"the last usage wins", R"({"usage":{"prompt_tokens":1,"completion_tokens":2},"usage":{"completion_tokens":9}})",
       tokens(0, 9)},
      {"a later usage that is not an object", R"({"usage":{"prompt_tokens":1},"usage":7})", tokens(0, 0)},
      {"the last number wins", R"({"usage":{"prompt_tokens":1,"prompt_tokens":"x","completion_tokens":2,"completion_tokens":3}})",
       tokens(0, 3)},
      {"escaped keys", R"({"\u0075sage":{"prompt\u005ftokens":4,"completion_tokens":5}})", tokens(4, 5)},
      {"long escaped key", R"({"\u0075sage_with_a_rather_long_name":1,"usage":{"prompt_tokens":4}})", tokens(4, 0)},
      {"surrounding whitespace", " \n\t{\"usage\" : {\"prompt_tokens\" : 2 , \"completion_tokens\":1}}\r\n", tokens(2, 1)},
      {"empty object", "{}", tokens(0, 0)},
      // Other JSON values: none of the numbers.
      {"array", R"([{"usage":{"prompt_tokens":1}}])", tokens(0, 0)},
      {"string", R"("usage")", tokens(0, 0)},
      {"number", "42", tokens(0, 0)},
      {"literals", " true ", tokens(0, 0)},
      {"null", "null", tokens(0, 0)},
      {"deep but within the budget", nested(json::JSON_MAX_DEPTH - 2, "1"), tokens(0, 0)},
      {"non-ASCII text", "{\"c\":\"caf\xc3\xa9 \\ud83d\\ude00\",\"usage\":{\"prompt_tokens\":3}}", tokens(3, 0)},
      // Not one JSON value.
      {"empty", "", none},
      {"whitespace only", " \n", none},
      {"html", "<html>down</html>", none},
      {"trailing garbage", R"({"usage":{"prompt_tokens":2,"completion_tokens":1}} x)", none},
      {"two values", "{} {}", none},
      {"trailing comma", R"({"usage":{"prompt_tokens":2,}})", none},
      {"cut short", R"({"usage":{"prompt_tokens":2)", none},
      {"cut inside a string", R"({"choices":"abc)", none},
      {"bad escape", R"({"c":"\x"})", none},
      {"lone surrogate", R"({"c":"\udc00"})", none},
      {"unpaired high surrogate", R"({"c":"\ud800x"})", none},
      {"invalid UTF-8", "{\"c\":\"\xff\"}", none},
      {"invalid UTF-8 in a key", "{\"\xc3\":1}", none},
      {"control byte in a string", "{\"c\":\"a\x01\"}", none},
      {"leading zero", R"({"usage":{"prompt_tokens":012}})", none},
      {"number out of range", R"({"x":1e400})", none},
      {"bare minus", R"({"x":-})", none},
      {"misspelt literal", R"({"x":nul})", none},
      {"key not a string", R"({usage:1})", none},
      {"missing colon", R"({"usage" 1})", none},
      {"too deep", nested(json::JSON_MAX_DEPTH, "1"), none},
      {"too deep under usage", "{\"usage\":{\"prompt_tokens\":" + nested(json::JSON_MAX_DEPTH, "1") + "}}", none},
      {"single quotes", "{'usage':1}", none},
  };
}

TEST(ReadUsage, ReadsTheTopLevelNumbersAndRefusesWhatIsNotOneJsonValue) {
  for (const UsageCase& c : usage_cases()) {
    // Names the row in every failure below, since all rows run inside one test.
    SCOPED_TRACE(c.name);
    const std::optional<UsageTokens> got = read_usage(c.body);
    // Checked first because the lines after it dereference c.expected. Being an ASSERT, a mismatch
    // returns from the test and skips every later row.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Each count is compared on its own, so a failure reports which of the two differs.
      EXPECT_EQ(got->prompt, c.expected->prompt);
      EXPECT_EQ(got->completion, c.expected->completion);
    }
    // Refused exactly where a whole reading of the body fails.
    EXPECT_EQ(got.has_value(), json::parse_value(c.body).has_value());
  }
}

}  // namespace
}  // namespace tarnwick::server
