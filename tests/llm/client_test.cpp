/*
 * Drives LlmClient end to end against FakeLlmServer, a local HTTP server whose replies each test
 * queues. Tests check the exact request sent and how each kind of answer maps to a result or an
 * AppError, and to ERROR records under the llm log target. They also check how transport failures
 * and timeouts surface, and that one client serves concurrent and repeated calls over pooled
 * connections. The Runtime helper spawns each complete() coroutine on a worker and returns a
 * future, so the test thread blocks only on get().
 */
#include "llm/client.hpp"

#include <array>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api_types/write.hpp"
#include "error/http_error.hpp"
#include "runtime/runtime.hpp"
#include "support/chat_messages.hpp"
#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::llm {
namespace {

using namespace std::chrono_literals;
using std::string_literals::operator""s;
using support::FakeLlmServer;
using support::Reply;
using support::message;
using Result = std::expected<api_types::ChatCompletionResponse, error::AppError>;

// The log target whose ERROR records the tests compare; records under other targets are ignored.
constexpr std::string_view llm_target = "tarnwick::llm";

// The client on two worker threads, as the proxy runs it. Calls started
// together take turns over the workers, so they really overlap, each on its
// worker's own client; one call after another stays on the first worker, as
// the requests of one connection do.
class Runtime {
 public:
  // Handed to LlmClient::create so the client is built over these workers.
  runtime::Workers workers() const { return runtime_.workers(); }

  std::future<Result> start(const LlmClient& client, std::vector<api_types::ChatMessage> messages,
                            std::optional<std::string> system_prompt = std::nullopt,
                            std::optional<std::vector<api_types::Tool>> tools = std::nullopt) {
    // next_ grows by one per start, and modulo the two workers it alternates 0, 1, 0, 1, so
    // consecutive starts land on different workers.
    return start_on(next_++ % runtime_.size(), client, std::move(messages), std::move(system_prompt), std::move(tools));
  }

  Result call(const LlmClient& client, std::vector<api_types::ChatMessage> messages,
              std::optional<std::string> system_prompt = std::nullopt) {
    // Always uses worker 0 and waits on get(), so successive calls run in order on one worker and
    // can reuse its kept connection.
    return start_on(0, client, std::move(messages), std::move(system_prompt), std::nullopt).get();
  }

 private:
  std::future<Result> start_on(std::size_t worker, const LlmClient& client, std::vector<api_types::ChatMessage> messages,
                               std::optional<std::string> system_prompt,
                               std::optional<std::vector<api_types::Tool>> tools) {
    // co_spawn with use_future runs the complete() coroutine on the chosen worker's executor.
    // complete takes tools before the system prompt, the reverse of the helpers' parameter order.
    return asio::co_spawn(runtime_.worker(worker),
                          client.complete(std::move(messages), std::move(tools), std::move(system_prompt)),
                          asio::use_future);
  }

  runtime::Runtime runtime_{2};
  std::size_t next_ = 0;
};

// Fixed model and sampling values, which the expected request bodies spell out. timeout_secs
// defaults to 10, so only the timeout tests set a short one.
config::LlmConfig config_for(std::string endpoint, std::uint64_t timeout_secs = 10) {
  config::LlmConfig config;
  config.endpoint = std::move(endpoint);
  config.model = "qwen-small";
  config.temperature = 0.1f;
  config.top_p = 0.9f;
  config.timeout_secs = timeout_secs;
  return config;
}

// answer_limit defaults to the HTTP layer's kAnswerLimit; the answer tests pass the smaller
// kLimit. A creation failure is reported through EXPECT, together with its error text.
LlmClient make_client(Runtime& runtime, config::LlmConfig config, std::size_t answer_limit = http::kAnswerLimit) {
  auto client = LlmClient::create(runtime.workers(), std::move(config), answer_limit);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().to_string());
  return std::move(*client);
}

std::vector<api_types::ChatMessage> user(std::string text) { return {support::user(std::move(text))}; }

// A port on 127.0.0.1 where nobody listens.
std::uint16_t closed_port() {
  // Binds port 0 so the system picks a free port, reads that port, and lets the acceptor close on
  // return.
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Widens each ASCII byte to a two-byte little-endian unit by appending a zero byte; "ok" becomes
// o, 0, k, 0.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += {c, '\0'};
  return out;
}

// --- what is sent ---

struct BodyCase {
  // One request row: the messages and system prompt passed in, and the exact body the fake must
  // receive.
  const char* name;
  std::vector<api_types::ChatMessage> messages;
  std::optional<std::string> system_prompt;
  std::string body;
};

TEST(LlmClientRequest, SendsTheExactBodyToTheEndpointAsConfigured) {
  // Members come in a fixed order: model, messages, temperature, top_p, stream. A system prompt,
  // even an empty one, becomes a leading system message; without one the messages go as given. The
  // floats 0.1f and 0.9f are written as 0.1 and 0.9.
  const BodyCase cases[] = {
      {"system_prompt_first",
       user("hi"),
       "Classify.",
       R"({"model":"qwen-small","messages":[{"role":"system","content":"Classify."},{"role":"user","content":"hi"}],)"
       R"("temperature":0.1,"top_p":0.9,"stream":false})"},
      {"no_system_prompt_keeps_the_list",
       {message(api_types::Role::Assistant, "a"), message(api_types::Role::User, "b")},
       std::nullopt,
       R"({"model":"qwen-small","messages":[{"role":"assistant","content":"a"},{"role":"user","content":"b"}],)"
       R"("temperature":0.1,"top_p":0.9,"stream":false})"},
      {"empty_system_prompt_is_still_sent",
       user("x"),
       "",
       R"({"model":"qwen-small","messages":[{"role":"system","content":""},{"role":"user","content":"x"}],)"
       R"("temperature":0.1,"top_p":0.9,"stream":false})"},
  };
  FakeLlmServer fake;
  Runtime runtime;
  // Used as the full URL: no path is appended, the query stays.
  auto client = make_client(runtime, config_for(fake.url("/custom/chat?x=1")));
  // runtime.call finishes each call before the next starts, so request i at the fake belongs to
  // case i.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto result = runtime.call(client, c.messages, c.system_prompt);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().to_string());
    auto request = fake.wait_for_request(i);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/custom/chat?x=1");
    EXPECT_EQ(request->body, c.body);
    // Exactly one content-type header is sent, and no authorization header is added.
    EXPECT_EQ(request->header_count("content-type"), 1u);
    EXPECT_EQ(request->header("content-type"), "application/json");
    EXPECT_EQ(request->header_count("authorization"), 0u);
  }
}

TEST(LlmClientRequest, ToolsFollowTheOtherMembersOnlyWhenGiven) {
  FakeLlmServer fake;
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  api_types::Tool tool;
  tool.function.name = "lookup";
  tool.function.description = "Looks up";

  // Each call is awaited before the next, so their order at the fake is fixed even though start()
  // puts them on different workers.
  ASSERT_TRUE(runtime.start(client, user("hi"), std::nullopt, std::vector{tool}).get().has_value());
  ASSERT_TRUE(runtime.start(client, user("hi"), std::nullopt, std::vector<api_types::Tool>{}).get().has_value());

  std::string tool_json;
  // The tool is serialized by the same api_types writer, so the test fixes where tools are placed,
  // not the tool's own layout.
  api_types::to_json(tool_json, tool);
  const std::string plain =
      R"({"model":"qwen-small","messages":[{"role":"user","content":"hi"}],"temperature":0.1,"top_p":0.9,"stream":false)";
  auto with_tools = fake.wait_for_request(0);
  auto empty_tools = fake.wait_for_request(1);
  ASSERT_TRUE(with_tools && empty_tools);
  // A non-empty list is appended as a tools member after stream; an empty list is left out, just
  // like an absent one.
  EXPECT_EQ(with_tools->body, plain + R"(,"tools":[)" + tool_json + "]}");
  EXPECT_EQ(empty_tools->body, plain + "}");
}

// --- what comes back ---

// The answer limit of the clients below: small, so that tests can pass it.
constexpr std::size_t kLimit = 64 * 1024;

// A valid answer padded with trailing whitespace to `size` bytes.
std::string answer_of_size(std::size_t size) {
  // Callers must ask for at least the unpadded body's length, since the padding count is size
  // minus that length.
  std::string body = support::chat_completion_body("padded");
  return body + std::string(size - body.size(), ' ');
}

TEST(LlmClientAnswer, DecodesASuccessfulAnswerWithoutRecords) {
  FakeLlmServer fake;
  // The reply sets model, content and two token counts; total_tokens is then expected to be 15,
  // matching 11 + 4.
  fake.push(Reply::json(200, support::chat_completion_body("INTENT: code_generation", "m-1", 11, 4)));
  support::LogCapture capture("trace");  // outlives the workers that log into it
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  auto result = runtime.call(client, user("write a function"), "prompt");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->model, "m-1");
  ASSERT_EQ(result->choices.size(), 1u);
  EXPECT_EQ(std::get<std::string>(result->choices[0].message.content.value), "INTENT: code_generation");
  EXPECT_EQ(result->usage.prompt_tokens, 11u);
  EXPECT_EQ(result->usage.total_tokens, 15u);
  // A successful call writes no ERROR record under the llm target.
  EXPECT_TRUE(capture.messages(log::Level::Error, llm_target).empty());
}

// One failure row: the reply the fake sends, the text the Llm error must hold, and the expected
// record.
struct AnswerCase {
  const char* name;
  Reply reply;
  std::string message;  // the Llm error's held text
  std::string record;   // the ERROR record, or empty for none
};

// Test names stay readable in listings.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class LlmClientFailedAnswer : public ::testing::TestWithParam<AnswerCase> {};

// Every row must fail with the Llm kind, whether the cause is an HTTP status or an undecodable
// body.
TEST_P(LlmClientFailedAnswer, GivesTheLlmErrorAndRecord) {
  const auto& c = GetParam();
  FakeLlmServer fake;
  fake.push(c.reply);
  support::LogCapture capture("trace");  // outlives the workers that log into it
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()), kLimit);
  auto result = runtime.call(client, user("hi"), "prompt");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), error::AppError::Kind::Llm);
  EXPECT_EQ(result.error().message(), c.message);
  auto records = capture.messages(log::Level::Error, llm_target);
  // An empty record means none may be written; otherwise there must be exactly one, equal to the
  // expected text.
  if (c.record.empty())
    EXPECT_TRUE(records.empty()) << records.front();
  else
    EXPECT_EQ(records, std::vector<std::string>{c.record});
}

// Returns a copy of the reply with cut_after set; the rows that use it expect reading the body to
// fail.
Reply cut(Reply r, std::size_t after) {
  r.cut_after = after;
  return r;
}

// The text for every 2xx answer that cannot be decoded into a completion; such answers write no
// ERROR record.
const std::string parse_failure = "Failed to parse LLM response: error decoding response body";
const std::string fffd = "\xEF\xBF\xBD";

std::string without_usage() {
  std::string body = support::chat_completion_body("x");
  // Keeps the body up to the ,"usage" member and appends } to close the object; the row that uses
  // it shows usage is required.
  return body.substr(0, body.find(R"(,"usage")")) + "}";
}

// Non-2xx statuses, 302 included, give "Request failed with status" plus the code, the reason and
// the decoded body, with a matching record. An unknown code such as 599 gets "<unknown status
// code>". A body that cannot be fully read, or that exceeds kLimit, gives empty text instead of a
// partial one. A 2xx answer fails with parse_failure unless its body is one completion followed
// only by whitespace; a 204 with an empty body is one such case.
INSTANTIATE_TEST_SUITE_P(
    Answers, LlmClientFailedAnswer,
    ::testing::Values(
        AnswerCase{"model_not_loaded", Reply::text(500, "model not loaded"),
                   "Request failed with status 500 Internal Server Error: model not loaded",
                   "LLM request failed: 500 Internal Server Error - model not loaded"},
        AnswerCase{"json_error_body", Reply::json(404, R"({"error":"no such model"})"),
                   R"(Request failed with status 404 Not Found: {"error":"no such model"})",
                   R"(LLM request failed: 404 Not Found - {"error":"no such model"})"},
        AnswerCase{"utf16_charset", Reply::text(503, utf16le("busy"), "text/plain; charset=utf-16"),
                   "Request failed with status 503 Service Unavailable: busy",
                   "LLM request failed: 503 Service Unavailable - busy"},
        AnswerCase{"bom_over_charset", Reply::text(502, "\xFE\xFF\0o\0k"s, "text/plain; charset=utf-8"),
                   "Request failed with status 502 Bad Gateway: ok", "LLM request failed: 502 Bad Gateway - ok"},
        AnswerCase{"utf8_bom_dropped", Reply::text(500, "\xEF\xBB\xBFok"), "Request failed with status 500 Internal Server Error: ok",
                   "LLM request failed: 500 Internal Server Error - ok"},
        AnswerCase{"malformed_utf8", Reply::text(500, "bad \xFF\xC3 end"),
                   "Request failed with status 500 Internal Server Error: bad " + fffd + fffd + " end",
                   "LLM request failed: 500 Internal Server Error - bad " + fffd + fffd + " end"},
        AnswerCase{"unknown_code_empty_body", Reply::text(599, ""),
                   "Request failed with status 599 <unknown status code>: ",
                   "LLM request failed: 599 <unknown status code> - "},
        AnswerCase{"unreadable_error_body", cut(Reply::text(500, "model not loaded"), 5),
                   "Request failed with status 500 Internal Server Error: ",
                   "LLM request failed: 500 Internal Server Error - "},
        AnswerCase{"redirect_is_not_followed_as_success", Reply::text(302, "moved"),
                   "Request failed with status 302 Found: moved", "LLM request failed: 302 Found - moved"},
        AnswerCase{"not_json", Reply::json(200, "hello"), parse_failure, ""},
        AnswerCase{"trailing_text", Reply::json(200, support::chat_completion_body("x") + " extra"), parse_failure, ""},
        AnswerCase{"missing_usage", Reply::json(200, without_usage()), parse_failure, ""},
        AnswerCase{"no_content", Reply::json(204, ""), parse_failure, ""},
        AnswerCase{"cut_success_body", cut(Reply::json(200, support::chat_completion_body("x")), 20), parse_failure,
                   ""},
        // Past the answer limit a body counts as broken off.
        AnswerCase{"error_body_over_the_limit", Reply::text(500, std::string(kLimit + 1, 'x')),
                   "Request failed with status 500 Internal Server Error: ",
                   "LLM request failed: 500 Internal Server Error - "},
        AnswerCase{"success_body_over_the_limit", Reply::json(200, answer_of_size(kLimit + 1)), parse_failure, ""},
        AnswerCase{"success_body_far_over_the_limit", Reply::json(200, answer_of_size(64 * kLimit)), parse_failure,
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LlmClientAnswer, TrailingWhitespaceIsAccepted) {
  FakeLlmServer fake;
  // A 201 also counts as success, and spaces, CR, LF and tab after the JSON are ignored.
  fake.push(Reply::json(201, support::chat_completion_body("ok") + " \r\n\t"));
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  EXPECT_TRUE(runtime.call(client, user("hi")).has_value());
}

TEST(LlmClientAnswer, AnAnswerOfExactlyTheLimitIsRead) {
  FakeLlmServer fake;
  // Padding to exactly kLimit bytes succeeds while kLimit + 1 fails above, so the limit is
  // inclusive.
  fake.push(Reply::json(200, answer_of_size(kLimit)));
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()), kLimit);
  auto result = runtime.call(client, user("hi"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(std::get<std::string>(result->choices[0].message.content.value), "padded");
}

// --- transport failures ---

struct TransportCase {
  const char* name;
  std::string endpoint;
  bool connect;  // classed as a connection failure
};

TEST(LlmClientTransport, FailuresOfTheHttpClientAreHttpErrorsWithTheirRecord) {
  // A closed local port refuses the connection, which counts as a connect failure. "not a url"
  // fails without connecting, so is_connect is false.
  const TransportCase cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions", true},
      {"not_a_url", "not a url", false},
  };
  support::LogCapture capture("trace");  // outlives the workers that log into it
  Runtime runtime;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each endpoint. The records are cleared after creation, so only the call's
    // own record is compared.
    auto client = make_client(runtime, config_for(c.endpoint));
    capture.clear();
    auto result = runtime.call(client, user("hi"));
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), error::AppError::Kind::Http);
    ASSERT_NE(result.error().source(), nullptr);
    std::string text = result.error().source()->display();
    // The client's error travels whole, with its causes and its classes.
    auto chain = dynamic_cast<const error::HttpErrorChain*>(result.error().source());
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->error().is_connect(), c.connect);
    EXPECT_NE(chain->cause(), nullptr);
    // The AppError text is its prefix plus the chain's display text, and the ERROR record uses the
    // same text after its own prefix.
    EXPECT_EQ(result.error().to_string(), "HTTP request error: " + text);
    EXPECT_EQ(capture.messages(log::Level::Error, llm_target), std::vector<std::string>{"LLM request error: " + text});
  }
}

TEST(LlmClientTransport, SilentServerEndsAtTheTimeout) {
  FakeLlmServer fake;
  // The silent reply never answers, so only a timeout can end the call.
  fake.set_default(Reply::silent());
  support::LogCapture capture("trace");  // outlives the workers that log into it
  Runtime runtime;
  // A timeout_secs of 1 sets both the call's own limit and, through client_settings, the HTTP
  // client's timeout to one second.
  auto client = make_client(runtime, config_for(fake.url(), 1));
  auto result = runtime.call(client, user("hi"), "prompt");
  ASSERT_FALSE(result.has_value());
  auto records = capture.messages(log::Level::Error, llm_target);
  ASSERT_EQ(records.size(), 1u);
  // Both limits have the same length; whichever fires first decides.
  if (result.error().kind() == error::AppError::Kind::Timeout) {
    EXPECT_EQ(result.error().message(), "LLM request timed out after 1s");
    EXPECT_EQ(result.error().to_string(), "Timeout error: LLM request timed out after 1s");
    EXPECT_EQ(records[0], "LLM request timeout after 1s");
  } else {
    ASSERT_EQ(result.error().kind(), error::AppError::Kind::Http) << result.error().to_string();
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(records[0], "LLM request error: " + result.error().source()->display());
  }
  // Exactly one request reached the fake, so a timed-out call is not retried.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(LlmClientTransport, ZeroTimeoutIsAValidSettingWhoseCallsTimeOut) {
  FakeLlmServer fake;
  support::LogCapture capture("trace");  // outlives the workers that log into it
  Runtime runtime;
  // Created directly, without make_client, to show that 0 is accepted at creation.
  auto created = LlmClient::create(runtime.workers(), config_for(fake.url(), 0));
  ASSERT_TRUE(created.has_value()) << created.error().to_string();
  auto result = runtime.call(*created, user("hi"), "prompt");
  ASSERT_FALSE(result.has_value());
  auto records = capture.messages(log::Level::Error, llm_target);
  ASSERT_EQ(records.size(), 1u);
  // As above, whichever limit fires first decides the kind; an Http error must then be a timeout
  // of the HTTP client.
  if (result.error().kind() == error::AppError::Kind::Timeout) {
    EXPECT_EQ(result.error().message(), "LLM request timed out after 0s");
    EXPECT_EQ(records[0], "LLM request timeout after 0s");
  } else {
    ASSERT_EQ(result.error().kind(), error::AppError::Kind::Http) << result.error().to_string();
    auto chain = dynamic_cast<const error::HttpErrorChain*>(result.error().source());
    ASSERT_NE(chain, nullptr);
    EXPECT_TRUE(chain->error().is_timeout());
    EXPECT_EQ(records[0], "LLM request error: " + chain->display());
  }
  // With a zero timeout the call ends before any request reaches the fake.
  EXPECT_EQ(fake.request_count(), 0u);
}

// --- one client, many calls ---

TEST(LlmClientSharing, ConcurrentCallsShareOneClient) {
  FakeLlmServer fake;
  // set_default serves every one of the eight calls with the same answer.
  fake.set_default(Reply::json(200, support::chat_completion_body("shared")));
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  constexpr int calls = 8;
  std::vector<std::future<Result>> pending;
  // start() alternates workers, so the eight calls are split four and four across the two workers,
  // all on one client.
  for (int i = 0; i < calls; ++i) pending.push_back(runtime.start(client, user("message " + std::to_string(i))));
  for (auto& p : pending) {
    auto result = p.get();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(std::get<std::string>(result->choices[0].message.content.value), "shared");
  }
  // Each message differs, so eight distinct bodies show that every call reached the fake with its
  // own body, none mixed up or lost.
  std::set<std::string> bodies;
  for (const auto& r : fake.requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(calls));
}

TEST(LlmClientSharing, StaysUsableAfterAFailureAndReusesItsConnection) {
  FakeLlmServer fake;
  // The first two calls get a 500 and a non-JSON 200; the third gets whatever the fake serves by
  // default, which the test expects to succeed.
  fake.push(Reply::text(500, "model not loaded"));
  fake.push(Reply::json(200, "not json"));
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  EXPECT_FALSE(runtime.call(client, user("a")).has_value());
  EXPECT_FALSE(runtime.call(client, user("b")).has_value());
  auto result = runtime.call(client, user("c"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(fake.request_count(), 3u);
  // All three calls ran on worker 0 over a single connection, so neither failure made the client
  // drop it.
  EXPECT_EQ(fake.connection_count(), 1u);
}

}  // namespace
}  // namespace tarnwick::llm

namespace tarnwick::llm {
namespace {

// --- the pool ---

TEST(LlmClientPool, SettingsCloseKeptConnectionsAfterNinetySecondsIdle) {
  // Built from the config and the answer limit alone, without starting a client. 7 timeout seconds
  // become 7000 ms, and the idle timeout is fixed at 90 s.
  const http::ClientSettings settings = client_settings(config_for("http://127.0.0.1:9/v1", 7), 1234);
  EXPECT_EQ(settings.pool_idle_timeout, std::chrono::milliseconds(90'000));
  EXPECT_EQ(settings.timeout, std::chrono::milliseconds(7'000));
  EXPECT_EQ(settings.answer_limit, 1234u);
}

// A kept connection that the server ends is closed by the client at once,
// without a further call, on every worker; the next call takes a fresh one.
TEST(LlmClientPool, ClosesKeptConnectionsThatTheServerEnds) {
  FakeLlmServer fake;
  // The fake ends each connection 300 ms after it becomes idle.
  fake.end_idle_connections_after(300ms);
  Runtime runtime;
  auto client = make_client(runtime, config_for(fake.url()));
  std::vector<std::future<Result>> pending;
  // Four concurrent calls spread over two workers open at least one connection per worker.
  for (int i = 0; i < 4; ++i) pending.push_back(runtime.start(client, user("message " + std::to_string(i))));
  for (auto& p : pending) {
    auto result = p.get();
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
  }
  const std::size_t opened = fake.connection_count();
  EXPECT_GE(opened, 2u) << "the calls did not reach both workers";
  // Waits up to 30 s for the client to close every opened connection the fake ended, with no call
  // in between to notice them.
  ASSERT_TRUE(fake.wait_for_idle_ends_closed(opened, std::chrono::seconds(30)));
  auto again = runtime.call(client, user("again"));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // The next call opens exactly one new connection instead of reusing a closed one.
  EXPECT_EQ(fake.connection_count(), opened + 1);
}

}  // namespace
}  // namespace tarnwick::llm
