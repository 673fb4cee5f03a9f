/*
 * Runs whole Pipeline instances against a fake LLM server and checks both the result and the Info
 * and Warn log records of each stage. The PipelineRun fixture owns an io_context driven by its own
 * thread. It builds the pipeline with Pipeline::create on that context and runs process as a
 * coroutine whose future the test thread waits on. The parameterised suites cover routing of the
 * LLM's classification, keyword fallback when the LLM call fails, the image stage, and how each
 * config section reaches its stage. Two plain tests check the request body and the case with no
 * user message.
 */
#include "pipeline/pipeline.hpp"

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "pipeline/compress.hpp"
#include "pipeline/helpers.hpp"
#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::pipeline {
namespace {

using test::PrintTo;

using api_types::ChatMessage;
using api_types::Role;
using intent::Intent;
using intent::RoutingDecision;
using test::message;
using test::numbered_lines;

// Log records are filtered by this target, so records from the HTTP client or other modules do not
// disturb the counts.
constexpr std::string_view target = "tarnwick::pipeline";

// Runs pipelines on an io_context of its own thread, as the server does.
class PipelineRun : public ::testing::Test {
 protected:
  // The work guard is made before the thread starts, so ctx_.run() keeps waiting instead of
  // returning at once for lack of work. Members are built in declaration order, so ctx_ exists
  // before work_ and thread_ use it.
  PipelineRun() : work_(ctx_.get_executor()), thread_([this] { ctx_.run(); }) {}

  // The client honours the proxy variables; the fakes must be reached directly.
  static void SetUpTestSuite() {
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
  }

  // The steps are ordered. The pipeline is reset on the context and waited for, then the guard is
  // dropped, the context stopped and the thread joined. Only after that can ctx_ be destroyed
  // under the running thread's feet without harm.
  ~PipelineRun() override {
    // The pipeline's HTTP client lives on the context: let it go there.
    asio::post(ctx_, asio::use_future([this] { pipeline_.reset(); })).get();
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  // Only the endpoint and timeout are set; every other section keeps its default, such as the
  // 20-line limit used below.
  config::Config config_for(std::string endpoint) {
    config::Config config;
    config.llm.endpoint = std::move(endpoint);
    config.llm.timeout_secs = 20;
    return config;
  }

  // Pipeline::create returns a value or an error, and its error text is shown when creation fails.
  void build(config::Config config) {
    auto created = Pipeline::create(ctx_.get_executor(), std::move(config));
    ASSERT_TRUE(created) << created.error().to_string();
    pipeline_.emplace(std::move(*created));
  }

  // co_spawn with use_future runs the coroutine on the context thread while the test thread blocks
  // on get(). A failed outcome is recorded, and an empty PipelineResult comes back so the test can
  // go on comparing.
  PipelineResult run(std::vector<ChatMessage> messages, std::vector<ImageReference> images = {}) {
    auto outcome =
        asio::co_spawn(ctx_, pipeline_->process(std::move(messages), std::move(images)), asio::use_future).get();
    EXPECT_TRUE(outcome) << outcome.error().to_string();
    return outcome ? std::move(*outcome) : PipelineResult{};
  }

  // The stage records before the final one, and the final one's tail.
  static void expect_records(const support::LogCapture& capture, std::vector<std::string> stages,
                             const std::string& final_tail) {
    // Exactly one Info record per stage plus the final record is expected. Any extra or missing
    // stage record fails the size check before the contents are compared.
    auto infos = capture.messages(log::Level::Info, target);
    ASSERT_EQ(infos.size(), stages.size() + 1) << ::testing::PrintToString(infos);
    for (std::size_t i = 0; i < stages.size(); ++i) EXPECT_EQ(infos[i], stages[i]);
    EXPECT_TRUE(std::regex_match(infos.back(), std::regex("Pipeline completed in [0-9]+ms, " + final_tail)))
        << infos.back();
  }

  // Held by the fixture, so that it outlives the thread whose pipeline logs into it.
  const support::LogCapture& capture_logs(std::string_view directive) { return capture_.emplace(directive); }

  // Declared first so that it is destroyed last, after the thread and the pipeline that log into
  // it.
  std::optional<support::LogCapture> capture_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Kept in an optional so the destructor can release it on the context thread before the context
  // stops.
  std::optional<Pipeline> pipeline_;
};

const PlannedCommand list_src{"ls", {"-la", "src"}, std::nullopt, false};

// final_tail is the part of the completion record after the timing, such as "intent=SHELL,
// route=local_only".
struct AnswerCase {
  const char* name;
  std::string answer;  // the model's message content
  std::vector<ChatMessage> messages;
  intent::IntentClassification classification;
  RoutingDecision route;
  std::vector<PlannedCommand> commands;
  std::string final_tail;
};

class PipelineAnswer : public PipelineRun, public ::testing::WithParamInterface<AnswerCase> {};

// Each case answers exactly one request. A local route must leave the messages untouched and log
// only Stage 1. Any other route must give the same messages that compress_context produces at
// limit 20, which is the default limit the pipeline uses.
TEST_P(PipelineAnswer, RoutesTheLlmClassification) {
  const auto& c = GetParam();
  support::FakeLlmServer fake;
  fake.push(support::Reply::json(200, support::chat_completion_body(c.answer)));
  build(config_for(fake.url()));
  const support::LogCapture& capture = capture_logs("debug");

  const auto result = run(c.messages);

  EXPECT_EQ(result.classification, c.classification);
  EXPECT_EQ(result.route, c.route);
  EXPECT_EQ(result.local, c.route == RoutingDecision::LOCAL_ONLY);
  EXPECT_EQ(result.commands, c.commands);
  EXPECT_TRUE(result.images.empty());
  // Classification makes exactly one call, and nothing else in the pipeline reaches the server.
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(capture.messages(log::Level::Warn, target).empty());
  if (result.local) {
    EXPECT_EQ(result.messages, c.messages);
    expect_records(capture, {"Stage 1: Intent Classification"}, c.final_tail);
  } else {
    EXPECT_EQ(result.messages, compress_context(c.messages, 20));
    expect_records(capture, {"Stage 1: Intent Classification", "Stage 2-4: Context Compression & Prompt Engineering"},
                   c.final_tail);
  }
}

// A fenced JSON block and a lower-case "vision" are both accepted, and a missing reasoning becomes
// "No reasoning provided". In ArchitectureCompresses, the 25-line user message is cut to 20 lines.
// The system and assistant texts stay whole, and the last user text is cut too, since "list src"
// plus 21 lines makes 22 lines. The low-confidence SHELL case routes remote, so "list src" plans
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Answers, PipelineAnswer,
    ::testing::Values(
        AnswerCase{"ShellPlansCommands",
                   "```json\n{\"intent\": \"SHELL\", \"confidence\": 0.95, \"reasoning\": \"lists files\"}\n```",
                   {message(Role::User, {"List the files in src"})},
                   {Intent::SHELL, 0.95f, "lists files", std::nullopt},
                   RoutingDecision::LOCAL_ONLY,
                   {list_src},
                   "intent=SHELL, route=local_only"},
        AnswerCase{"ArchitectureCompresses",
                   R"({"intent":"ARCHITECTURE","confidence":0.9,"reasoning":"design","sub_intent":"api"})",
                   {message(Role::System, {numbered_lines(30)}), message(Role::User, {numbered_lines(25)}),
                    message(Role::Assistant, {numbered_lines(30)}),
                    message(Role::User, {"list src " + numbered_lines(21)})},
                   {Intent::ARCHITECTURE, 0.9f, "design", "api"},
                   RoutingDecision::REMOTE_ONLY,
                   {},
                   "intent=ARCHITECTURE, route=remote_only"},
        AnswerCase{"VisionPreprocessedRemote",
                   R"({"intent":"vision","confidence":0.85})",
                   {message(Role::User, {"look at this"})},
                   {Intent::VISION, 0.85f, "No reasoning provided", std::nullopt},
                   RoutingDecision::LOCAL_THEN_REMOTE,
                   {},
                   "intent=VISION, route=local_then_remote"},
        // The LLM's confidence is used as it comes, below the threshold too.
        AnswerCase{"LowConfidenceShell",
                   R"({"intent":"SHELL","confidence":0.5,"reasoning":"maybe"})",
                   {message(Role::User, {"list src"})},
                   {Intent::SHELL, 0.5f, "maybe", std::nullopt},
                   RoutingDecision::REMOTE_ONLY,
                   {},
                   "intent=SHELL, route=remote_only"},
        // SIMPLE_CODE above 0.8 is routed to the upstream, so nothing is planned.
        AnswerCase{"SimpleCodeHighConfidence",
                   R"({"intent":"SIMPLE_CODE","confidence":0.9,"reasoning":"regex"})",
                   {message(Role::User, {"list src"})},
                   {Intent::SIMPLE_CODE, 0.9f, "regex", std::nullopt},
                   RoutingDecision::LOCAL_THEN_REMOTE,
                   {},
                   "intent=SIMPLE_CODE, route=local_then_remote"}),
    [](const auto& info) { return std::string(info.param.name); });

// META routes local; the rest of the test looks only at what was sent.
TEST_F(PipelineRun, RequestCarriesPromptAndUserText) {
  support::FakeLlmServer fake;
  fake.push(support::Reply::json(200, support::chat_completion_body(R"({"intent":"META","confidence":0.9})")));
  build(config_for(fake.url()));
  const auto result = run({message(Role::User, {"Who are you?"})});
  EXPECT_EQ(result.route, RoutingDecision::LOCAL_ONLY);
  // Waits for the first request the fake received, since the result alone does not show the body.
  auto request = fake.wait_for_request(0);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_NE(request->body.find("You are a JSON-only response bot."), std::string::npos) << request->body;
  // The body is JSON, so the line feed between the prompt label and the user text appears as a
  // backslash followed by n.
  EXPECT_NE(request->body.find("User request:\\nWho are you?"), std::string::npos) << request->body;
}

// With no user message, classification is settled without the server: UNKNOWN, confidence 0, a
// fixed reason and a remote route.
TEST_F(PipelineRun, NoUserMessageAsksNoServer) {
  support::FakeLlmServer fake;
  build(config_for(fake.url()));
  const support::LogCapture& capture = capture_logs("debug");

  const std::vector<ChatMessage> messages{message(Role::System, {"be brief"}), message(Role::Assistant, {"hi"})};
  const auto result = run(messages);

  EXPECT_EQ(result.classification, (intent::IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", {}}));
  EXPECT_EQ(result.route, RoutingDecision::REMOTE_ONLY);
  EXPECT_FALSE(result.local);
  // Both messages are short and neither is a user message, so the compression stage still logs but
  // changes nothing.
  EXPECT_EQ(result.messages, messages);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(capture.messages(log::Level::Warn, target).empty());
  expect_records(capture, {"Stage 1: Intent Classification", "Stage 2-4: Context Compression & Prompt Engineering"},
                 "intent=UNKNOWN, route=remote_only");
}

// warn_prefix is matched only as a prefix, because some error texts, such as a refused connection,
// carry details that vary.
struct FallbackCase {
  const char* name;
  std::optional<support::Reply> reply;  // none: nothing listens
  std::string warn_prefix;
};

class PipelineFallback : public PipelineRun, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(PipelineFallback, FallsBackToKeywords) {
  const auto& c = GetParam();
  // Left empty in the no-reply case, so no server is started there.
  std::optional<support::FakeLlmServer> fake;
  // Bound but not listening: connections to it are refused, and no other
  // process can take the port meanwhile.
  asio::ip::tcp::socket closed_port(ctx_);
  std::string endpoint;
  if (c.reply) {
    fake.emplace();
    fake->push(*c.reply);
    endpoint = fake->url();
  } else {
    // Binding to port 0 lets the system pick a free port, which the endpoint then names.
    closed_port.open(asio::ip::tcp::v4());
    closed_port.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    endpoint = "http://127.0.0.1:" + std::to_string(closed_port.local_endpoint().port()) + "/v1/chat/completions";
  }
  build(config_for(endpoint));
  const support::LogCapture& capture = capture_logs("debug");

  const std::vector<ChatMessage> messages{message(Role::User, {"List the files in src"})};
  const auto result = run(messages);

  // The keyword classifier reports SHELL with a fixed confidence of 0.8 and a fixed reason,
  // whatever the failure was.
  EXPECT_EQ(result.classification,
            (intent::IntentClassification{Intent::SHELL, 0.8f, "Matched shell-related keywords", std::nullopt}));
  EXPECT_EQ(result.route, RoutingDecision::LOCAL_ONLY);
  EXPECT_TRUE(result.local);
  // The fallback classification still reaches planning, so the shell text plans the src listing.
  EXPECT_EQ(result.commands, std::vector<PlannedCommand>{list_src});
  EXPECT_EQ(result.messages, messages);

  const auto warns = capture.messages(log::Level::Warn, target);
  // Exactly one warning is logged, first naming the failure and then the fallback.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("LLM classification failed: " + c.warn_prefix)) << warns[0];
  EXPECT_TRUE(warns[0].ends_with(", falling back to fast classifier")) << warns[0];
  expect_records(capture, {"Stage 1: Intent Classification"}, "intent=SHELL, route=local_only");
}

// Each failure kind gives its own prefix: a transport error, a non-200 status with its body, an
// answer with no JSON, and a body that is not a chat completion.
INSTANTIATE_TEST_SUITE_P(
    Failures, PipelineFallback,
    ::testing::Values(
        FallbackCase{"ServerDown", std::nullopt, "HTTP request error: "},
        FallbackCase{"ServerError", support::Reply::text(500, "model not loaded"),
                     "LLM inference error: Request failed with status 500 Internal Server Error: model not loaded"},
        FallbackCase{"AnswerWithoutJson", support::Reply::json(200, support::chat_completion_body("no idea")),
                     "Intent classification error: Failed to parse intent classification: "},
        FallbackCase{"BodyNotAnAnswer", support::Reply::json(200, R"({"choices":[]})"),
                     "LLM inference error: Failed to parse LLM response: "},
        // An answer that only calls tools is read; its empty text holds no JSON.
        FallbackCase{"AnswerWithoutContent",
                     support::Reply::json(200, R"({"id":"c","object":"chat.completion","created":1,"model":"m",)"
                                               R"("choices":[{"index":0,"message":{"role":"assistant","content":null},)"
                                               R"("finish_reason":"tool_calls"}],)"
                                               R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
                     "Intent classification error: Failed to parse intent classification: EOF while parsing a value "
                     "at line 1 column 0"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ImageCase {
  const char* name;
  bool enabled;
  std::vector<std::string> sources;
  // notes is also used to tell whether the image stage record is expected.
  std::vector<std::string> notes;  // empty: the stage does not run
};

class PipelineImages : public PipelineRun, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(PipelineImages, DescribesReferencesWhenEnabled) {
  const auto& c = GetParam();
  support::FakeLlmServer fake;
  // set_default answers every request with the same reply, not just the first one.
  fake.set_default(
      support::Reply::json(200, support::chat_completion_body(R"({"intent":"VISION","confidence":0.9})")));
  auto config = config_for(fake.url());
  config.image_pipeline.enabled = c.enabled;
  build(std::move(config));
  const support::LogCapture& capture = capture_logs("debug");

  std::vector<ImageReference> refs;
  for (const auto& s : c.sources) refs.push_back({s});
  const auto result = run({message(Role::User, {"what is in the picture?"})}, refs);

  std::vector<std::string> notes;
  for (const auto& image : result.images) notes.push_back(image.note);
  EXPECT_EQ(notes, c.notes);
  std::vector<std::string> stages{"Stage 1: Intent Classification",
                                  "Stage 2-4: Context Compression & Prompt Engineering"};
  // The image stage record names the number of references. It appears only when the stage is
  // enabled and there is at least one reference.
  if (!c.notes.empty())
    stages.push_back("Stage 5-8: Image Processing (" + std::to_string(c.sources.size()) + " images)");
  expect_records(capture, stages, "intent=VISION, route=local_then_remote");
}

const std::string kept_note = "Image passed relevance check, using compressed format";
const std::string dropped_note = "Decorative image (logo/icon/favicon)";

// With the defaults, the screenshot passes and "Hero-Banner.jpg" is dropped for its word. Disabled
// and empty cases log no image stage and give no images.
INSTANTIATE_TEST_SUITE_P(
    Images, PipelineImages,
    ::testing::Values(ImageCase{"Enabled", true, {"C:\\Work\\Shots\\Screen.PNG", "Hero-Banner.jpg"},
                                {kept_note, dropped_note}},
                      ImageCase{"Disabled", false, {"C:\\Work\\Shots\\Screen.PNG"}, {}},
                      ImageCase{"NoReferences", true, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each section reaches the stage that reads it through Pipeline::create.
struct SectionCase {
  const char* name;
  // A plain function pointer; the captureless lambdas in the table convert to it.
  void (*adjust)(config::Config&);
  std::string answer;
  std::string user_text;
  std::vector<std::string> images;
  RoutingDecision route;
  std::vector<PlannedCommand> commands;
  std::string sent_text;  // the user text in the result's messages
  std::vector<std::string> notes;
};

class PipelineSections : public PipelineRun, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(PipelineSections, ConfiguredSectionsTakeEffect) {
  const auto& c = GetParam();
  support::FakeLlmServer fake;
  fake.set_default(support::Reply::json(200, support::chat_completion_body(c.answer)));
  auto config = config_for(fake.url());
  // The adjustment must come before build, because the config is moved into Pipeline::create.
  c.adjust(config);
  build(std::move(config));

  std::vector<ImageReference> refs;
  for (const auto& s : c.images) refs.push_back({s});
  const auto result = run({message(Role::User, {c.user_text})}, refs);

  EXPECT_EQ(result.route, c.route);
  EXPECT_EQ(result.commands, c.commands);
  // Exactly one user message is expected back, holding sent_text in place of the original text.
  EXPECT_EQ(result.messages, std::vector<ChatMessage>{message(Role::User, {c.sent_text})});
  std::vector<std::string> notes;
  for (const auto& image : result.images) notes.push_back(image.note);
  EXPECT_EQ(notes, c.notes);
}

const std::string architecture_answer = R"({"intent":"ARCHITECTURE","confidence":0.9})";
const std::string shell_answer = R"({"intent":"SHELL","confidence":0.95})";
const std::string vision_answer = R"({"intent":"VISION","confidence":0.9})";

// max_files_in_listing acts as the line limit of compression, so 7 lines are cut to 5, while
// max_lines_per_file changes nothing. A local route with tool execution disabled plans nothing,
// while an emptied allow-list still plans. "Architecture" in mixed case matches ARCHITECTURE. A
// threshold of 0.99 sends the 0.95 SHELL answer remote. Giving the list "shots" replaces the
// defaults, so the static photo is kept.
INSTANTIATE_TEST_SUITE_P(
    Sections, PipelineSections,
    ::testing::Values(
        SectionCase{"ListingLimitCutsLines",
                    [](config::Config& c) {
                      c.text_compression.max_files_in_listing = 5;
                      c.text_compression.max_lines_per_file = 1;
                    },
                    architecture_answer, numbered_lines(7), {}, RoutingDecision::REMOTE_ONLY, {},
                    "[Output truncated: 7 lines -> showing first 5]\n" + numbered_lines(5), {}},
        SectionCase{"LinesPerFileHasNoEffect", [](config::Config& c) { c.text_compression.max_lines_per_file = 1; },
                    architecture_answer, numbered_lines(7), {}, RoutingDecision::REMOTE_ONLY, {}, numbered_lines(7),
                    {}},
        SectionCase{"ToolExecutionDisabled", [](config::Config& c) { c.tool_execution.enabled = false; },
                    shell_answer, "list src", {}, RoutingDecision::LOCAL_ONLY, {}, "list src", {}},
        SectionCase{"AllowListNotConsulted", [](config::Config& c) { c.tool_execution.allowed_commands.clear(); },
                    shell_answer, "list src", {}, RoutingDecision::LOCAL_ONLY, {list_src}, "list src", {}},
        SectionCase{"ExplicitLocalList", [](config::Config& c) { c.routing.local_only_intents = {"Architecture"}; },
                    architecture_answer, "list src", {}, RoutingDecision::LOCAL_ONLY, {}, "list src", {}},
        SectionCase{"ThresholdAboveTheAnswer", [](config::Config& c) { c.routing.confidence_threshold = 0.99f; },
                    shell_answer, "list src", {}, RoutingDecision::REMOTE_ONLY, {}, "list src", {}},
        SectionCase{"DecorativeKept", [](config::Config& c) { c.image_pipeline.drop_decorative = false; },
                    vision_answer, "look", {"Hero-Banner.jpg"}, RoutingDecision::LOCAL_THEN_REMOTE, {}, "look",
                    {kept_note}},
        SectionCase{"OwnIgnoredDirectory",
                    [](config::Config& c) { c.image_pipeline.ignored_directories = {"shots"}; }, vision_answer,
                    "look", {"C:\\Work\\Shots\\Screen.PNG", "site/static/photo.png"},
                    RoutingDecision::LOCAL_THEN_REMOTE, {}, "look", {dropped_note, kept_note}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwick::pipeline
