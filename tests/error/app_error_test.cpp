/*
 * Tests how each AppError variant maps to its kind, HTTP status, error code, display text, debug
 * text and the JSON body that into_response builds. Variants built from a plain string are checked
 * together from one table. Variants that wrap another error (config, IO, HTTP client, JSON) are
 * checked one by one, including the source chain they expose. Other tests cover the order of
 * error_response_table, exact body bytes, escaping and empty text.
 */
#include "error/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace tarnwick::error {
namespace {

using Kind = AppError::Kind;

// One expected row for a variant built from a string; make is its factory, display is the expected
// to_string() text and also the message in the body.
struct TextCase {
  AppError (*make)(std::string);
  Kind kind;
  std::uint16_t status;
  const char* code;
  const char* display;
  const char* debug;
};

// Each row is built from "x", so no escaping is involved and the body can be assembled from code
// and display by plain concatenation.
const TextCase kTextCases[] = {
    {AppError::llm, Kind::Llm, 502, "LLM_ERROR", "LLM inference error: x", R"(Llm("x"))"},
    {AppError::intent, Kind::Intent, 500, "INTENT_ERROR", "Intent classification error: x", R"(Intent("x"))"},
    {AppError::image, Kind::Image, 422, "IMAGE_ERROR", "Image processing error: x", R"(Image("x"))"},
    {AppError::timeout, Kind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: x", R"(Timeout("x"))"},
    {AppError::invalid_request, Kind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: x",
     R"(InvalidRequest("x"))"},
    {AppError::upstream, Kind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: x", R"(Upstream("x"))"},
    {AppError::routing, Kind::Routing, 500, "ROUTING_ERROR", "Routing error: x", R"(Routing("x"))"},
    {AppError::tool_execution, Kind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: x",
     R"(ToolExecution("x"))"},
};

TEST(AppError, TextVariantsCarryTheirStatusCodeAndTexts) {
  for (const auto& c : kTextCases) {
    AppError e = c.make("x");
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.status(), c.status) << c.code;
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.to_string(), c.display);
    EXPECT_EQ(e.debug(), c.debug);
    EXPECT_EQ(e.source(), nullptr);
    // into_response works on an rvalue, so e is moved from here and is not read again in this
    // iteration.
    ErrorResponse r = std::move(e).into_response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    // The body nests code and message inside one "error" object.
    EXPECT_EQ(r.body, std::string(R"({"error":{"code":")") + c.code + R"(","message":")" + c.display + "\"}}");
  }
}

// Entry i must carry the kind whose enum value is i, so indexing the table by a kind's numeric
// value finds that kind's row.
TEST(AppError, TableIsInDeclarationOrder) {
  for (std::size_t i = 0; i < error_response_table.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(error_response_table[i].kind), i);
}

TEST(AppError, UpstreamAnswerBody) {
  ErrorResponse r = AppError::upstream("x").into_response();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: x"}})");
  // The body is 10 bytes for {"error":{, 7 for "code":, 16 for the quoted code, 1 comma, 10 for
  // "message":, 19 for the quoted message and 2 closing braces: 65.
  EXPECT_EQ(r.body.size(), 65u);
}

TEST(AppError, HeldTextIsEscapedInBodyAndDebugForm) {
  AppError e = AppError::upstream("say \"hi\"\nnow\x1b \xc3\xa9/");
  EXPECT_EQ(e.debug(), "Upstream(\"say \\\"hi\\\"\\nnow\\u{1b} \xc3\xa9/\")");
  EXPECT_EQ(std::move(e).into_response().body,
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: say \\\"hi\\\"\\nnow\\u001b "
            "\xc3\xa9/\"}}");
}

TEST(AppError, EmptyTextGivesTheBarePrefix) {
  // With empty text, the display is just the prefix and the debug form keeps empty quotes.
  EXPECT_EQ(AppError::upstream("").to_string(), "Upstream error: ");
  EXPECT_EQ(AppError::routing("").debug(), R"(Routing(""))");
}

TEST(AppError, ConfigWrapsTheConfigError) {
  // A ConfigError converts implicitly into an AppError of kind Config.
  AppError e = config::ConfigError::validation("x");
  EXPECT_EQ(e.kind(), Kind::Config);
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.code(), "CONFIG_ERROR");
  // The config error's own display follows the "Configuration error: " prefix.
  EXPECT_EQ(e.to_string(), "Configuration error: Invalid configuration: x");
  EXPECT_EQ(e.debug(), R"(Config(Validation("x")))");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), "Invalid configuration: x");
  // A validation error has no deeper cause, so the chain ends one level down.
  EXPECT_EQ(e.source()->cause(), nullptr);
  ASSERT_NE(e.config_error(), nullptr);
  EXPECT_TRUE(e.config_error()->is<config::ConfigError::Validation>());
  EXPECT_EQ(std::move(e).into_response().body,
            R"({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: x"}})");
}

TEST(AppError, ConfigNotFoundShowsItsMessageOnce) {
  config::ConfigError ce = config::ConfigError::not_found("t.yaml");
  const std::string message = ce.display();
  AppError e = std::move(ce);
  // The wrapped message must appear once, right after the prefix, and not be repeated.
  EXPECT_EQ(e.to_string(), "Configuration error: " + message);
}

TEST(AppError, ConfigFileReadReportsTheIoErrorBelowIt) {
  // file_read keeps the IoError as its cause, so the chain is two levels deep below the AppError.
  AppError e = config::ConfigError::file_read(config::IoError::from_errno(ENOENT));
  ASSERT_NE(e.source(), nullptr);
  ASSERT_NE(e.source()->cause(), nullptr);
  EXPECT_EQ(e.source()->cause()->display(), config::IoError::from_errno(ENOENT).display());
}

TEST(AppError, HttpWrapsTheClientErrorWithItsChain) {
  // ChainedError takes display text, debug text and an optional owned cause; this one has no cause
  // and ends the chain.
  auto cause = std::make_unique<ChainedError>("connection refused", "ConnectError(111)");
  AppError e = AppError::http(
      std::make_unique<ChainedError>("error sending request", "Error { kind: Request }", std::move(cause)));
  EXPECT_EQ(e.status(), 502);
  EXPECT_EQ(e.code(), "HTTP_ERROR");
  EXPECT_EQ(e.to_string(), "HTTP request error: error sending request");
  // The debug form shows the client error's debug text, not its display text.
  EXPECT_EQ(e.debug(), "Http(Error { kind: Request })");
  ASSERT_NE(e.source(), nullptr);
  ASSERT_NE(e.source()->cause(), nullptr);
  EXPECT_EQ(e.source()->cause()->display(), "connection refused");
  // The cause never reaches the client.
  EXPECT_EQ(std::move(e).into_response().body,
            R"({"error":{"code":"HTTP_ERROR","message":"HTTP request error: error sending request"}})");
}

// Supplies fixed display and debug texts for AppError::json to wrap.
struct FakeJsonError {
  std::string display() const { return "expected value at line 1 column 1"; }
  std::string debug() const { return R"(Error("expected value", line: 1, column: 1))"; }
};

TEST(AppError, JsonAndIoWrapTheirErrors) {
  AppError j = AppError::json(FakeJsonError{});
  EXPECT_EQ(j.status(), 400);
  EXPECT_EQ(j.code(), "JSON_ERROR");
  EXPECT_EQ(j.to_string(), "JSON error: expected value at line 1 column 1");
  EXPECT_EQ(j.debug(), R"(Json(Error("expected value", line: 1, column: 1)))");
  ASSERT_NE(j.source(), nullptr);

  config::IoError io = config::IoError::from_errno(EACCES);
  // Copy-initialised from io, which is still read in the checks below.
  AppError e = io;
  EXPECT_EQ(e.status(), 500);
  EXPECT_EQ(e.code(), "IO_ERROR");
  EXPECT_EQ(e.to_string(), "IO error: " + io.display());
  EXPECT_EQ(e.debug(), "Io(" + io.debug() + ")");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->display(), io.display());
}

}  // namespace
}  // namespace tarnwick::error
