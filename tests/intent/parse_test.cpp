/*
 * Tests parse_llm_classification, which turns a model's free-text answer into an
 * IntentClassification, and tests the exact text of the two prompts. The cases show several steps.
 * The parser looks for a JSON value, preferring text after a ```json fence over anything before
 * it. It trims Unicode white space and parses with a nesting limit. It then reads the four known
 * keys, falling back to defaults when a key is missing or has the wrong type. A parse failure
 * becomes an Intent-kind AppError whose message keeps the JSON reader's text, with line and
 * column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "intent/classifier.hpp"

namespace tarnwick::intent {
namespace {

// One answer with the fields it must parse to; sub_intent stays empty unless the key holds a
// string.
struct ParseCase {
  const char* name;
  std::string answer;
  Intent intent;
  float confidence;
  std::string reasoning;
  std::optional<std::string> sub_intent;
};

// Reasoning used when the key is missing or not a string; an empty string is kept as is.
constexpr const char* kNoReasoning = "No reasoning provided";

TEST(ParseLlmClassification, Answers) {
  // Any valid JSON value parses. A non-object such as an array, a string, true or null yields all
  // defaults: UNKNOWN, 0 and no sub-intent. Confidence is read as a number and narrowed to float
  // without clamping, so 2 and -0.5 pass through and 1e300 becomes infinity. Half an ulp above the
  // float maximum rounds to even, which is infinity. A string "0.9" falls back to 0. With a
  // repeated key, the last value wins.
  const ParseCase cases[] = {
      {"fenced object",
       "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.95, \"reasoning\": \"lists files\"}\n```",
       Intent::SHELL, 0.95f, "lists files", std::nullopt},
      {"prose around an object", "Sure: {\"intent\":\"debug\",\"confidence\":0.6} Hope this helps", Intent::DEBUG,
       0.6f, kNoReasoning, std::nullopt},
      {"plain object with every key",
       "{\"intent\":\"Simple_Code\",\"confidence\":2,\"reasoning\":\"\",\"sub_intent\":\"regex\",\"x\":[1]}",
       Intent::SIMPLE_CODE, 2.0f, "", "regex"},
      {"wrong types take defaults",
       "{\"intent\":5,\"confidence\":\"0.9\",\"reasoning\":null,\"sub_intent\":null}", Intent::UNKNOWN, 0.0f,
       kNoReasoning, std::nullopt},
      {"unknown name", "{\"intent\":\"CODE\",\"confidence\":0.5}", Intent::UNKNOWN, 0.5f, kNoReasoning,
       std::nullopt},
      {"empty sub-intent kept", "{\"sub_intent\":\"\"}", Intent::UNKNOWN, 0.0f, kNoReasoning, ""},
      {"array", "[1, 2]", Intent::UNKNOWN, 0.0f, kNoReasoning, std::nullopt},
      {"nesting at the budget", std::string(127, '[') + std::string(127, ']'), Intent::UNKNOWN, 0.0f, kNoReasoning,
       std::nullopt},
      {"fenced array of objects", "```json\n[{\"intent\":\"META\"}]\n```", Intent::UNKNOWN, 0.0f, kNoReasoning,
       std::nullopt},
      {"fence without its end", "```json\n{\"intent\":\"META\"}\n", Intent::META, 0.0f, kNoReasoning,
       std::nullopt},
      {"fence wins over an earlier object", "{\"intent\":\"META\"} ```json [\"x\"] ```", Intent::UNKNOWN, 0.0f,
       kNoReasoning, std::nullopt},
      {"fence with text after it", "```json {\"intent\":\"VISION\"} ``` done", Intent::VISION, 0.0f, kNoReasoning,
       std::nullopt},
      {"fence, then the bracket after the fence", "```json\nnote: {\"intent\":\"review\"}", Intent::REVIEW, 0.0f,
       kNoReasoning, std::nullopt},
      {"trimmed string", "  \"SHELL\"\n", Intent::UNKNOWN, 0.0f, kNoReasoning, std::nullopt},
      {"Unicode white space trimmed", "\xC2\xA0true\xE3\x80\x80", Intent::UNKNOWN, 0.0f, kNoReasoning,
       std::nullopt},
      {"line separator and vertical tab trimmed", "\xE2\x80\xA8null\x0B", Intent::UNKNOWN, 0.0f, kNoReasoning,
       std::nullopt},
      {"negative confidence unchanged", "{\"confidence\":-0.5}", Intent::UNKNOWN, -0.5f, kNoReasoning,
       std::nullopt},
      {"integer confidence", "{\"confidence\":1}", Intent::UNKNOWN, 1.0f, kNoReasoning, std::nullopt},
      {"large integer confidence", "{\"confidence\":18446744073709551615}", Intent::UNKNOWN, 18446744073709551615.0f,
       kNoReasoning, std::nullopt},
      {"just above the float range rounds down", "{\"confidence\":3.40282356e38}", Intent::UNKNOWN,
       std::numeric_limits<float>::max(), kNoReasoning, std::nullopt},
      {"half an ulp above rounds to even, infinity", "{\"confidence\":3.4028235677973366e38}", Intent::UNKNOWN,
       std::numeric_limits<float>::infinity(), kNoReasoning, std::nullopt},
      {"far above the float range", "{\"confidence\":1e300}", Intent::UNKNOWN,
       std::numeric_limits<float>::infinity(), kNoReasoning, std::nullopt},
      {"below the float range", "{\"confidence\":-1e300}", Intent::UNKNOWN,
       -std::numeric_limits<float>::infinity(), kNoReasoning, std::nullopt},
      {"last of a repeated key", "{\"intent\":\"META\",\"intent\":\"VISION\"}", Intent::VISION, 0.0f,
       kNoReasoning, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_llm_classification(c.answer);
    // On failure, the error text is printed and the loop stops, since the other checks would read
    // an empty value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->intent, c.intent) << c.name;
    EXPECT_EQ(got->confidence, c.confidence) << c.name;
    EXPECT_EQ(got->reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got->sub_intent, c.sub_intent) << c.name;
  }
}

// Answers with no usable JSON value. The column numbers are counted within the chosen span. For
// the fenced object holding an array, the fault lands at column 6, just past the five-byte inner
// array, so the array is what was parsed. 127 nested brackets still parse, while 128 trip the
// recursion limit at column 128.
TEST(ParseLlmClassification, NoJsonValue) {
  struct Case {
    const char* name;
    std::string answer;
    std::string message;  // the reader's part after the fixed prefix
  };
  const Case cases[] = {
      {"fence holds an array inside the object", "```json\n{\"intent\": \"REVIEW\", \"tags\": [\"x\"]}\n```",
       "trailing characters at line 1 column 6"},
      {"first brace to last brace", "{\"intent\":\"META\"} or {x}", "trailing characters at line 1 column 19"},
      {"closing before opening", "}{", "expected value at line 1 column 1"},
      {"empty answer", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n\t", "EOF while parsing a value at line 1 column 0"},
      {"prose only", "I think it is SHELL", "expected value at line 1 column 1"},
      {"zero-width space is no white space", "\xE2\x80\x8Btrue", "expected value at line 1 column 1"},
      {"ill-formed byte is not trimmed", "\xFF true", "expected value at line 1 column 1"},
      {"fence without brackets", "```json\n\"x\"\n```", "expected value at line 1 column 1"},
      {"text after the value", "```json\n{\"intent\":\"META\"} extra\n```",
       "trailing characters at line 1 column 19"},
      // Faults inside members carry no field path.
      {"syntax fault in a member", "{\"intent\": tru}", "expected ident at line 1 column 15"},
      {"number out of range in a member", "{\"confidence\": 1e999}", "number out of range at line 1 column 20"},
      {"nesting beyond the budget", std::string(128, '[') + std::string(128, ']'),
       "recursion limit exceeded at line 1 column 128"},
      {"deep nesting", std::string(100000, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto got = parse_llm_classification(c.answer);
    ASSERT_FALSE(got.has_value()) << c.name;
    // Every failure has the Intent kind. The message adds a fixed prefix to the reader's text, and
    // to_string adds a second prefix for the kind.
    EXPECT_EQ(got.error().kind(), error::AppError::Kind::Intent) << c.name;
    EXPECT_EQ(got.error().message(), "Failed to parse intent classification: " + c.message) << c.name;
    EXPECT_EQ(got.error().to_string(),
              "Intent classification error: Failed to parse intent classification: " + c.message)
        << c.name;
  }
}

TEST(Prompts, ExactText) {
  // The size is checked first, so a mismatch shows the length before the long text comparison.
  EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT.size(), 76u);
  EXPECT_EQ(JSON_ONLY_SYSTEM_PROMPT,
            "You are a JSON-only response bot. Respond with valid JSON only, no markdown.");

  const std::string_view lines[] = {
      "You are an intent classifier for a code assistant.",
      "Classify the user's request into one of these categories:",
      "",
      "- SHELL: File operations, greps, listings, basic scripting (ls, find, grep, cat, etc.)",
      "- SIMPLE_CODE: One-liner fixes, syntax questions, regex help, small code changes",
      "- DEBUG: Error log analysis, stack trace investigation, debugging help",
      "- ARCHITECTURE: Design discussions, refactoring plans, new features, system design",
      R"(- EXPLORATION: "How does this work?", "Find where X is defined", understanding codebases)",
      "- REVIEW: Code review, security audit, performance analysis",
      "- META: Questions about the AI itself, conversation management",
      "- VISION: User references an image, screenshot, or diagram",
      "",
      "Respond with a JSON object:",
      R"({"intent": "CATEGORY", "confidence": 0.0-1.0, "reasoning": "brief explanation", "sub_intent": optional})",
      "",
      "Only output the JSON, nothing else.",
  };
  std::string joined;
  for (std::string_view line : lines) {
    // The first line is not empty, so joined is empty only before it. Every later line, blank ones
    // included, gets a line feed in front, which gives 15 line feeds and no trailing one.
    if (!joined.empty() || line != lines[0]) joined += '\n';
    joined += line;
  }
  // The rebuilt text and the constant must both be 872 bytes long, so a stray or missing line feed
  // fails here.
  EXPECT_EQ(joined.size(), 872u);
  EXPECT_EQ(INTENT_CLASSIFIER_PROMPT.size(), 872u);
  EXPECT_EQ(INTENT_CLASSIFIER_PROMPT, joined);
}

}  // namespace
}  // namespace tarnwick::intent
