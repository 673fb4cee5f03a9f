#include "intent/classifier.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "support/chat_messages.hpp"
#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::intent {
namespace {

using api_types::ChatMessage;
using api_types::ContentPart;
using api_types::MessageContent;
using api_types::Role;
using error::AppError;
using support::FakeLlmServer;
using support::Reply;
using support::message;
using support::user;
using Result = std::expected<IntentClassification, AppError>;

class Runtime {
 public:
  Runtime() : thread_([this] { ioc_.run(); }) {}
  ~Runtime() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }
  asio::io_context::executor_type executor() { return ioc_.get_executor(); }

  Result classify(const IntentClassifier& classifier, const std::vector<ChatMessage>& messages) {
    return asio::co_spawn(ioc_, classifier.classify_with_llm(messages), asio::use_future).get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
};

IntentClassifier make_classifier(Runtime& runtime, std::string endpoint, std::uint64_t timeout_secs = 10,
                                 config::RoutingConfig routing = config::RoutingConfig::section_default()) {
  config::LlmConfig llm;
  llm.endpoint = std::move(endpoint);
  llm.model = "classifier-model";
  llm.timeout_secs = timeout_secs;
  auto classifier = IntentClassifier::create(runtime.executor(), std::move(llm), std::move(routing));
  EXPECT_TRUE(classifier.has_value()) << (classifier ? "" : classifier.error().to_string());
  return std::move(*classifier);
}

// A port on 127.0.0.1 that the OS handed out and nothing listens on any more.
std::uint16_t closed_port() {
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

std::string answer_body(std::string_view content) { return support::chat_completion_body(content); }

struct Answered {
  Intent intent;
  float confidence;
  std::string reasoning;
};

struct Failed {
  std::vector<AppError::Kind> kinds;  // any of these
  std::string message_prefix;         // of the display text
};

struct LlmCase {
  const char* name;
  std::optional<Reply> reply;  // none: nothing listens
  std::uint64_t timeout_secs;
  std::variant<Answered, Failed> outcome;
};

std::vector<LlmCase> llm_cases() {
  const std::string no_choices =
      R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[],)"
      R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})";
  return {
      {"fenced answer",
       Reply::json(200, answer_body("```json\n{\"intent\": \"SHELL\", \"confidence\": 0.95, \"reasoning\": "
                                    "\"lists files\"}\n```")),
       10, Answered{Intent::SHELL, 0.95f, "lists files"}},
      {"prose-wrapped answer",
       Reply::json(200, answer_body("Sure: {\"intent\":\"debug\",\"confidence\":0.6} Hope this helps")), 10,
       Answered{Intent::DEBUG, 0.6f, "No reasoning provided"}},
      {"answer without JSON", Reply::json(200, answer_body("It is a SHELL request.")), 10,
       Failed{{AppError::Kind::Intent},
              "Intent classification error: Failed to parse intent classification: expected value at line 1 "
              "column 1"}},
      {"no choices", Reply::json(200, no_choices), 10,
       Failed{{AppError::Kind::Intent},
              "Intent classification error: Failed to parse intent classification: EOF while parsing a value"}},
      // An answer without text is read, and its empty text holds no JSON.
      {"answer without content",
       Reply::json(200, R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
                        R"("message":{"role":"assistant","content":null,"tool_calls":[]},"finish_reason":"tool_calls"}],)"
                        R"("usage":{"prompt_tokens":1,"completion_tokens":0,"total_tokens":1}})"),
       10,
       Failed{{AppError::Kind::Intent},
              "Intent classification error: Failed to parse intent classification: EOF while parsing a value at line 1 "
              "column 0"}},
      {"model not loaded", Reply::text(500, "model not loaded"), 10,
       Failed{{AppError::Kind::Llm},
              "LLM inference error: Request failed with status 500 Internal Server Error: model not loaded"}},
      {"body not JSON", Reply::json(200, "<html>busy</html>"), 10,
       Failed{{AppError::Kind::Llm}, "LLM inference error: Failed to parse LLM response: "}},
      {"silent server", Reply::silent(), 1, Failed{{AppError::Kind::Http, AppError::Kind::Timeout}, ""}},
      {"connection refused", std::nullopt, 10, Failed{{AppError::Kind::Http}, "HTTP request error: "}},
  };
}

TEST(ClassifyWithLlm, AnswersAndFailures) {
  support::LogCapture capture("info");
  for (const LlmCase& c : llm_cases()) {
    Runtime runtime;
    std::optional<FakeLlmServer> fake;
    std::string endpoint = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
    if (c.reply) {
      fake.emplace();
      fake->push(*c.reply);
      endpoint = fake->url();
    }
    const IntentClassifier classifier = make_classifier(runtime, endpoint, c.timeout_secs);
    const Result got = runtime.classify(classifier, {user("List the files")});
    if (const auto* want = std::get_if<Answered>(&c.outcome)) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
      EXPECT_EQ(got->intent, want->intent) << c.name;
      EXPECT_EQ(got->confidence, want->confidence) << c.name;
      EXPECT_EQ(got->reasoning, want->reasoning) << c.name;
      EXPECT_FALSE(got->sub_intent.has_value()) << c.name;
    } else {
      const auto& failed = std::get<Failed>(c.outcome);
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_NE(std::find(failed.kinds.begin(), failed.kinds.end(), got.error().kind()), failed.kinds.end())
          << c.name << ": " << got.error().debug();
      EXPECT_TRUE(got.error().to_string().starts_with(failed.message_prefix))
          << c.name << ": " << got.error().to_string();
    }
  }
}

std::string string_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    if (const auto* object = at->if_object()) {
      const auto it = object->find(key);
      if (it == object->end()) return "<missing " + std::string(key) + ">";
      at = &it->second;
    } else if (const auto* array = at->if_array()) {
      const std::size_t index = static_cast<std::size_t>(key[0] - '0');
      if (index >= array->size()) return "<missing index>";
      at = &(*array)[index];
    }
  }
  const std::string* s = at->if_string();
  return s ? *s : "<not a string>";
}

TEST(ClassifyWithLlm, RequestHoldsSystemPromptAndUserText) {
  struct Case {
    const char* name;
    std::vector<ChatMessage> messages;
    std::string user_text;  // after "User request:\n"
  };
  const Case cases[] = {
      {"latest user message, as written", {user("who are you"), message(Role::Assistant, {std::string("a bot")}),
                                           user("List the files"), message(Role::Assistant, {std::string("ok")})},
       "List the files"},
      {"text parts joined, images left out",
       {message(Role::User, {MessageContent::Parts{ContentPart{ContentPart::Text{"Look At"}},
                                                   ContentPart{api_types::ImageUrl{"http://127.0.0.1/a.png", {}}},
                                                   ContentPart{ContentPart::Text{"THIS"}}}})},
       "Look At\nTHIS"},
  };
  for (const Case& c : cases) {
    Runtime runtime;
    FakeLlmServer fake;
    fake.push(Reply::json(200, answer_body(R"({"intent":"META","confidence":1,"sub_intent":"x"})")));
    const IntentClassifier classifier = make_classifier(runtime, fake.url());
    const Result got = runtime.classify(classifier, c.messages);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(got->intent, Intent::META);
    EXPECT_EQ(got->sub_intent, "x");

    const auto request = fake.wait_for_request(0);
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->target, "/v1/chat/completions");
    const auto body = json::parse_value(request->body);
    ASSERT_TRUE(body.has_value()) << request->body;
    const auto* messages = body->if_object()->at("messages").if_array();
    ASSERT_NE(messages, nullptr);
    ASSERT_EQ(messages->size(), 2u) << c.name;
    EXPECT_EQ(string_at(*body, {"messages", "0", "role"}), "system");
    EXPECT_EQ(string_at(*body, {"messages", "0", "content"}), JSON_ONLY_SYSTEM_PROMPT);
    EXPECT_EQ(string_at(*body, {"messages", "1", "role"}), "user");
    EXPECT_EQ(string_at(*body, {"messages", "1", "content"}),
              std::string(INTENT_CLASSIFIER_PROMPT) + "\n\nUser request:\n" + c.user_text)
        << c.name;
    EXPECT_EQ(string_at(*body, {"model"}), "classifier-model");
  }
}

TEST(ClassifyWithLlm, NoUserTextAsksNobody) {
  const std::vector<ChatMessage> cases[] = {
      {},
      {message(Role::System, {std::string("list the files")}), message(Role::Assistant, {std::string("x")})},
      {user("")},
      {message(Role::User, {MessageContent::Parts{}})},
      {user("list the files"), message(Role::User, MessageContent{MessageContent::Null{}})},
      {message(Role::User, MessageContent{MessageContent::Absent{}})},
  };
  Runtime runtime;
  FakeLlmServer fake;
  const IntentClassifier classifier = make_classifier(runtime, fake.url());
  for (const auto& messages : cases) {
    const Result got = runtime.classify(classifier, messages);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, (IntentClassification{Intent::UNKNOWN, 0.0f, "No user message found", std::nullopt}));
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(IntentClassifier, DecidesWithItsOwnRoutingCopy) {
  support::LogCapture capture("debug");  // outlives the workers that log into it
  Runtime runtime;
  config::RoutingConfig routing;
  routing.local_only_intents = {"meta"};
  routing.uncertain_fallback_to_remote = false;
  const IntentClassifier classifier =
      make_classifier(runtime, "http://127.0.0.1:9/v1/chat/completions", 10, routing);
  routing.local_only_intents.clear();  // the classifier holds a copy
  capture.clear();
  EXPECT_EQ(classifier.decide_route({Intent::META, 0.0f, "", std::nullopt}), RoutingDecision::LOCAL_ONLY);
  EXPECT_EQ(classifier.decide_route({Intent::DEBUG, 0.75f, "", std::nullopt}), RoutingDecision::LOCAL_THEN_REMOTE);
  EXPECT_EQ(capture.messages(log::Level::Debug, "tarnwick::intent"),
            (std::vector<std::string>{"Routing: META -> LOCAL_ONLY (explicit)",
                                      "Routing: DEBUG (0.75) -> LOCAL_THEN_REMOTE (low confidence)"}));
  EXPECT_EQ(classifier.routing().local_only_intents, std::vector<std::string>{"meta"});
}

}  // namespace
}  // namespace tarnwick::intent
