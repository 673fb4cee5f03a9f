// The answer limit on the forwarding paths: an answer past the shared client's
// limit fails exactly as one that breaks off, and its connection is dropped.
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "api_types/body.hpp"
#include "http/served_listener.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/chat.hpp"
#include "support/fake_llm.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

namespace asio = boost::asio;
using support::Reply;

constexpr std::size_t kLimit = 64 * 1024;
const std::string kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";

// chat_completions on a worker of its own, with a shared client that takes at
// most kLimit bytes of a whole answer, and fake upstream and local servers.
class CappedProxy {
 public:
  CappedProxy() {
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    config.server.upstream_url = upstream.url("/v1");
    config.llm.endpoint = local.url("/v1/chat/completions");
    http::ClientSettings settings = shared_client_settings(config);
    settings.answer_limit = kLimit;
    auto created = AppState::create(runtime_.workers(), std::move(config));
    auto clients = http::ClientSet::build(runtime_.workers(), settings);
    if (!created || !clients) {
      ADD_FAILURE() << "cannot build the state";
      return;
    }
    created->first.http_clients = std::move(*clients);
    state_ = std::make_shared<const AppState>(std::move(created->first));
  }
  ~CappedProxy() { runtime_.stop(); }

  // Declared first: they outlive the proxy's pending work.
  support::FakeLlmServer upstream;
  support::FakeLlmServer local;

  http::Response chat(const std::string& body, const http::Headers& headers) {
    auto request = api_types::read_chat_request_body("application/json", body);
    EXPECT_TRUE(request);
    if (!request) return {};
    return asio::co_spawn(runtime_.worker(0), chat_completions(state_, headers, std::move(*request)),
                          asio::use_future)
        .get();
  }
  StatsCounters counters() const {
    return state_->stats->read([](const Stats& s) { return s.counters(); });
  }

 private:
  runtime::Runtime runtime_{1};
  std::shared_ptr<const AppState> state_;
};

// What the client and the records show of one answer.
struct Outcome {
  std::uint16_t status = 0;
  std::string body;
  std::vector<std::string> records;
  StatsCounters counters;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << o.status << " " << o.body.substr(0, 300);
  for (const auto& r : o.records) *os << "\n  " << r;
}

struct PathCase {
  const char* name;
  std::string model;
  http::Headers headers;
  support::FakeLlmServer CappedProxy::*destination;
};

// The records are those since the call: `logs` outlives the proxy, whose workers log into it.
Outcome send(CappedProxy& proxy, support::LogCapture& logs, const PathCase& path, Reply reply) {
  (proxy.*path.destination).push(std::move(reply));
  logs.clear();
  http::Response answer = proxy.chat(
      R"({"model":")" + path.model + R"(","messages":[{"role":"user","content":"hello there"}]})", path.headers);
  Outcome outcome{.status = answer.status, .body = {}, .records = {}, .counters = proxy.counters()};
  if (const auto* body = std::get_if<std::string>(&answer.body)) outcome.body = *body;
  // Durations differ from one request to the next.
  const std::regex duration("[0-9]+ms");
  for (const auto& r : logs.records())
    outcome.records.push_back(r.target + ": " + std::regex_replace(r.message, duration, "#ms"));
  return outcome;
}

TEST(AnswerLimit, PastTheLimitEveryForwardFailsAsABrokenOffAnswer) {
  const PathCase paths[] = {
      {"bypass", "gpt-x", {{"x-tarnwick-bypass", "true"}}, &CappedProxy::upstream},
      {"local", kLocalModel, {}, &CappedProxy::local},
      {"pipeline", "gpt-x", {}, &CappedProxy::upstream},
  };
  for (const PathCase& path : paths) {
    SCOPED_TRACE(path.name);
    support::LogCapture logs("info");
    CappedProxy proxy;
    support::FakeLlmServer& destination = proxy.*path.destination;
    // Announces 1000 bytes, sends 10, closes: a read failure as it was before the limit.
    Reply cut = Reply::json(200, std::string(1000, 'x'));
    cut.cut_after = 10;
    const Outcome broken = send(proxy, logs, path, cut);
    EXPECT_EQ(broken.status, 502);
    EXPECT_NE(broken.body.find("Failed to read "), std::string::npos) << broken.body;

    // Far past the limit first: its dropped connection is then the only one.
    EXPECT_EQ(send(proxy, logs, path, Reply::json(200, std::string(64 * kLimit, 'x'))), broken);
    EXPECT_TRUE(destination.wait_for_disconnects(1, std::chrono::seconds(30)));
    EXPECT_EQ(send(proxy, logs, path, Reply::json(200, std::string(kLimit + 1, 'x'))), broken);

    const std::string at_limit(kLimit, 'x');
    const Outcome whole = send(proxy, logs, path, Reply::json(200, at_limit));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == at_limit) << whole.body.size();
  }
}

}  // namespace
}  // namespace tarnwick::server
