#include "server/endpoints.hpp"

#include <limits>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>


namespace tarnwick::server {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

config::Config test_config() {
  config::Config config;
  config.server.bind = "127.0.0.1:8080";
  config.server.upstream_url = "https://up.example/api/v1/";
  config.llm.endpoint = "http://127.0.0.1:8081/v1/chat/completions";
  return config;
}

std::string body_of(const http::Response& response) { return std::get<std::string>(response.body); }

TEST(Endpoints, ModelsListsTheConfiguredModelAsAValidString) {
  struct Case {
    std::string model;
    std::string id_json;
  };
  const Case cases[] = {
      {"qwen2-vl-7b-instruct-q4_k_m", R"("qwen2-vl-7b-instruct-q4_k_m")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"caf\xc3\xa9\n\x01", "\"caf\xc3\xa9\\n\\u0001\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    asio::io_context context;
    auto config = test_config();
    config.llm.model = c.model;
    auto state = AppState::create(context.get_executor(), config);
    ASSERT_TRUE(state) << state.error().debug();
    auto answer = list_models(state->first);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.headers.get("content-type"), "application/json");
    EXPECT_EQ(body_of(answer), R"({"data":[{"created":1700000000,"id":)" + c.id_json +
                                   R"(,"object":"model","owned_by":"tarnwick"}],"object":"list"})");
  }
}

TEST(Endpoints, FreshStatsAreAllZero) {
  asio::io_context context;
  auto config = test_config();
  config.image_pipeline.enabled = false;
  auto state = AppState::create(context.get_executor(), config);
  ASSERT_TRUE(state) << state.error().debug();
  auto answer = get_stats(state->first);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(body_of(answer),
            R"({"image_pipeline_enabled":false,)"
            R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
            R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
            R"("local":{"input_tokens_estimated":0,"requests":0},)"
            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions","per_model":{},)"
            R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
            R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
            R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
            R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"https://up.example/api/v1/"})");
}

TEST(Endpoints, StatsShowEveryCounterAndTheSums) {
  asio::io_context context;
  auto state = AppState::create(context.get_executor(), test_config());
  ASSERT_TRUE(state) << state.error().debug();
  AppState& s = state->first;
  s.count_request();
  s.count_request();
  s.stats->write([](Stats& st) {
    st.record_llm("local", 1, 2);
    st.record_llm_stream("local");
    st.record_stream_usage(true, "local", 3, 4);
    st.record_remote("b", 10, 20);
    st.record_bypass("B");
    st.record_bypass_usage("B", 100, 200);
    st.record_remote_stream("b");
    st.record_stream_usage(false, "b", 1000, 2000);
    st.record_stream_mid_error();
    st.record_local(7);
  });
  EXPECT_EQ(body_of(get_stats(s)),
            R"({"image_pipeline_enabled":true,)"
            R"("llm":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_input_tokens":3,)"
            R"("stream_output_tokens":4,"stream_requests":1,"total_tokens":10},)"
            R"("local":{"input_tokens_estimated":7,"requests":1},)"
            R"("local_llm":"http://127.0.0.1:8081/v1/chat/completions",)"
            R"("per_model":{)"
            R"("B":{"input_tokens":100,"output_tokens":200,"requests":1,"stream_requests":0,"total_tokens":300},)"
            R"("b":{"input_tokens":1010,"output_tokens":2020,"requests":1,"stream_requests":1,"total_tokens":3030},)"
            R"("local":{"input_tokens":4,"output_tokens":6,"requests":1,"stream_requests":1,"total_tokens":10}},)"
            R"("remote":{"bypass_requests":1,"input_tokens":110,"output_tokens":220,"requests":1,)"
            R"("stream_input_tokens":1000,"stream_mid_errors":1,"stream_output_tokens":2000,"stream_requests":1,)"
            R"("total_input_tokens":1110,"total_output_tokens":2220,"total_tokens":3330},)"
            R"("requests_processed":2,"tool_execution_enabled":true,"upstream":"https://up.example/api/v1/"})");
}

TEST(Endpoints, StatsSumsSaturate) {
  Stats stats;
  stats.record_remote("m", kMax, kMax);
  stats.record_stream_usage(false, "m", 1, 1);
  stats.record_llm("m", kMax, 0);
  stats.record_stream_usage(true, "m", 0, 1);
  const std::string body = stats_json(kMax, stats, test_config());
  const std::string max = std::to_string(kMax);
  for (const std::string& member :
       {"\"total_input_tokens\":" + max, "\"total_output_tokens\":" + max, "\"total_tokens\":" + max + "}",
        "\"requests_processed\":" + max}) {
    EXPECT_NE(body.find(member), std::string::npos) << member << " in " << body;
  }
  EXPECT_EQ(body.find("\"total_tokens\":0"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("m":{"input_tokens":)" + max + R"(,"output_tokens":)" + max + R"(,"requests":2,)"
                      R"("stream_requests":0,"total_tokens":)" + max + "}"),
            std::string::npos)
      << body;
}

// Both destinations are shown with their credentials hidden.
TEST(Endpoints, StatsHideTheCredentialsOfBothUrls) {
  auto config = test_config();
  config.server.upstream_url = "https://u:UPPASS@up.example/api/v1?key=UPSECRET&model=m";
  config.llm.endpoint = "http://u:LLMPASS@127.0.0.1:8081/v1/chat/completions?api_key=LLMSECRET;x=1#token=LLMFRAG";
  const std::string body = stats_json(0, Stats{}, config);
  EXPECT_NE(body.find(R"("local_llm":"http://u:***@127.0.0.1:8081/v1/chat/completions?api_key=***;x=1#token=***")"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("upstream":"https://u:***@up.example/api/v1?key=***&model=m")"), std::string::npos) << body;
  for (const char* secret : {"UPPASS", "UPSECRET", "LLMPASS", "LLMSECRET", "LLMFRAG"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
}

TEST(Endpoints, HealthIsFixed) {
  auto answer = health();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.get("content-type"), "application/json");
  EXPECT_EQ(answer.headers.size(), 1u);
  EXPECT_EQ(body_of(answer), R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})");
}

}  // namespace
}  // namespace tarnwick::server
