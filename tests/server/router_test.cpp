#include "server/router.hpp"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api_types/body.hpp"
#include "server/fake_request.hpp"
#include "server/proxy.hpp"
#include "support/h2_exact_request.hpp"

namespace tarnwick::server {
namespace {

using testing::FakeRequest;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";
constexpr const char* kHealth = R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})";
constexpr const char* kModels =
    R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"tarnwick"}],"object":"list"})";

const Pairs kCors{{"access-control-allow-origin", "*"}, {"vary", kVary}};
const Pairs kJson{{"content-type", "application/json"}, {"access-control-allow-origin", "*"}, {"vary", kVary}};
const Pairs kText{{"content-type", "text/plain; charset=utf-8"},
                  {"access-control-allow-origin", "*"},
                  {"vary", kVary}};
const Pairs kPreflight{{"vary", kVary},
                       {"access-control-allow-methods", "GET,POST,OPTIONS"},
                       {"access-control-allow-headers", "*"},
                       {"access-control-allow-origin", "*"}};

Pairs pairs_of(const http::Headers& headers) {
  Pairs out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

std::string body_of(const http::Response& response) {
  const auto* bytes = std::get_if<std::string>(&response.body);
  return bytes ? *bytes : "<streamed>";
}

// A state on its own io_context, bound as given.
class RouterFixture {
 public:
  explicit RouterFixture(std::string bind = "127.0.0.1:8080") {
    config::Config config;
    config.server.bind = std::move(bind);
    // Nothing listens on port 9: a forwarded request fails at once.
    config.server.upstream_url = "http://127.0.0.1:9/v1";
    config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    auto created = AppState::create(context_.get_executor(), std::move(config));
    if (!created) throw std::runtime_error(created.error().debug());
    state_ = std::make_shared<AppState>(std::move(created->first));
    handler_ = build_router(state_);
  }

  http::Response call(FakeRequest& request) { return testing::call(context_, handler_, request); }
  std::uint64_t processed() const { return state_->requests_processed->read([](std::uint64_t n) { return n; }); }

 private:
  asio::io_context context_;
  std::shared_ptr<AppState> state_;
  http::Handler handler_;
};

struct RouteCase {
  std::string name;
  std::string method;
  std::string target;
  http::Headers headers;  // "host: 127.0.0.1:8080" goes first unless with_host is false
  std::string body;
  unsigned status;
  Pairs answer_headers;
  std::string answer_body;
  bool body_read = false;
  bool with_host = true;
  std::optional<std::string> body_error = std::nullopt;
  std::uint64_t processed = 0;
};

class Route : public ::testing::TestWithParam<RouteCase> {};

TEST_P(Route, AnswersWithCors) {
  const auto& c = GetParam();
  RouterFixture fixture;
  http::Headers headers;
  if (c.with_host) headers.append("host", "127.0.0.1:8080");
  for (const auto& h : c.headers) headers.append(h.name, h.value);
  FakeRequest request(c.method, c.target, std::move(headers), c.body);
  request.body_error = c.body_error;

  http::Response answer = fixture.call(request);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(pairs_of(answer.headers), c.answer_headers);
  EXPECT_EQ(body_of(answer), c.answer_body);
  EXPECT_EQ(request.body_reads, c.body_read ? 1 : 0);
  // Only a decoded chat request reaches the handler and is counted.
  EXPECT_EQ(fixture.processed(), c.processed);
}

const http::Headers kJsonType{{"content-type", "application/json"}};

INSTANTIATE_TEST_SUITE_P(
    Endpoints, Route,
    ::testing::Values(
        RouteCase{"GetHealth", "GET", "/health", {}, "", 200, kJson, kHealth},
        RouteCase{"PutHealth", "PUT", "/health", {}, "ignored", 200, kJson, kHealth},
        RouteCase{"DeleteModels", "DELETE", "/v1/models", {}, "", 200, kJson, kModels},
        RouteCase{"PostModelsBodyIgnored", "POST", "/v1/models", kJsonType, "{", 200, kJson, kModels},
        RouteCase{"QueryIsNotPartOfThePath", "GET", "/health?probe=1", {}, "", 200, kJson, kHealth},
        RouteCase{"TrailingSlashIsAnotherPath", "GET", "/health/", {}, "", 404, kCors, ""},
        RouteCase{"PathsAreCaseSensitive", "GET", "/HEALTH", {}, "", 404, kCors, ""},
        RouteCase{"UnknownPath", "GET", "/v1/embeddings", {}, "", 404, kCors, ""},
        RouteCase{"Root", "POST", "/", {}, "", 404, kCors, ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Preflight, Route,
    ::testing::Values(
        RouteCase{"Chat", "OPTIONS", "/v1/chat/completions", kJsonType, "{}", 200, kPreflight, ""},
        RouteCase{"Stats", "OPTIONS", "/stats", {{"origin", "http://a.example"}}, "", 200, kPreflight, ""},
        RouteCase{"UnknownPath", "OPTIONS", "/nowhere", {}, "", 200, kPreflight, ""}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    ChatBody, Route,
    ::testing::Values(
        RouteCase{"GetWithoutContentType", "GET", "/v1/chat/completions", {}, "", 415, kText,
                  "Expected request with `Content-Type: application/json`"},
        RouteCase{"TextJsonIsNotJson", "POST", "/v1/chat/completions", {{"content-type", "text/json"}},
                  R"({"model":"m","messages":[]})", 415, kText,
                  "Expected request with `Content-Type: application/json`"},
        RouteCase{"TooLarge", "POST", "/v1/chat/completions", kJsonType,
                  std::string(api_types::MAX_REQUEST_BODY_BYTES + 1, ' '), 413, kText,
                  "Failed to buffer the request body: length limit exceeded", true},
        RouteCase{"BrokenBody", "POST", "/v1/chat/completions", kJsonType, "", 400, kText,
                  "Failed to buffer the request body: connection reset by peer", true, true,
                  "connection reset by peer"},
        RouteCase{"EmptyBody", "POST", "/v1/chat/completions", kJsonType, "", 400, kText,
                  "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0", true},
        RouteCase{"MissingMessages", "POST", "/v1/chat/completions", kJsonType, R"({"model":"m"})", 422, kText,
                  "Failed to deserialize the JSON body into the target type: missing field `messages` at line 1 "
                  "column 13",
                  true},
        RouteCase{"Decoded", "POST", "/v1/chat/completions",
                  {{"content-type", "application/vnd.api+json"}, {"x-tarnwick-bypass", "true"}},
                  R"({"model":"m","messages":[]})", 502, kJson,
                  R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"
                  R"x(error sending request for url (http://127.0.0.1:9/v1/chat/completions)"}})x",
                  true, true, std::nullopt, 1}),
    [](const auto& info) { return info.param.name; });

// While bound to loopback, only requests naming this machine get through.
INSTANTIATE_TEST_SUITE_P(
    Host, Route,
    ::testing::Values(
        RouteCase{"ForeignHost", "GET", "/health", {{"host", "evil.example"}}, "", 403, kCors, "", false, false},
        RouteCase{"ForeignHostWithPort", "GET", "/stats", {{"host", "evil.example:8080"}}, "", 403, kCors, "",
                  false, false},
        RouteCase{"ForeignHostPreflight", "OPTIONS", "/health", {{"host", "evil.example"}}, "", 403, kCors, "",
                  false, false},
        RouteCase{"ForeignHostChat", "POST", "/v1/chat/completions",
                  {{"host", "127.0.0.1.evil.example"}, {"content-type", "application/json"}}, "{}", 403, kCors,
                  "", false, false},
        RouteCase{"NoHost", "GET", "/health", {}, "", 403, kCors, "", false, false},
        RouteCase{"TwoHosts", "GET", "/health", {{"host", "evil.example"}}, "", 403, kCors, "", false, true},
        RouteCase{"Localhost", "GET", "/health", {{"host", "localhost:8080"}}, "", 200, kJson, kHealth, false,
                  false},
        RouteCase{"LoopbackIpv6", "GET", "/health", {{"host", "[::1]:8080"}}, "", 200, kJson, kHealth, false,
                  false},
        RouteCase{"OtherLoopbackNoPort", "GET", "/health", {{"host", "127.1.2.3"}}, "", 200, kJson, kHealth,
                  false, false}),
    [](const auto& info) { return info.param.name; });

// Over HTTP/2 both names a request carries are checked, on the wire.
TEST(Http2Host, EveryNamePresentMustBeLoopback) {
  struct Case {
    const char* name;
    std::optional<std::string> authority;
    std::optional<std::string> host;
    int status;
  };
  const Case cases[] = {
      {"ForeignAuthorityLoopbackHost", "evil.example", "127.0.0.1", 403},
      {"LoopbackAuthorityForeignHost", "127.0.0.1", "evil.example:80", 403},
      {"ForeignAuthorityAlone", "evil.example", std::nullopt, 403},
      {"BothLoopback", "localhost:8080", "127.0.0.1", 200},
      {"LoopbackAuthorityAlone", "[::1]:8080", std::nullopt, 200},
      {"LoopbackHostAlone", std::nullopt, "127.0.0.1", 200},
  };
  testing::Proxy proxy;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::HeaderList fields{{":method", "GET"}, {":scheme", "http"}, {":path", "/health"}};
    if (c.authority) fields.emplace_back(":authority", *c.authority);
    if (c.host) fields.emplace_back("host", *c.host);
    EXPECT_EQ(support::h2_exact_request(proxy.port(), fields), c.status);
  }
}

struct BindHostCase {
  std::string bind;
  std::string host;
  unsigned status;
};

class BindHost : public ::testing::TestWithParam<BindHostCase> {};

TEST_P(BindHost, HostIsCheckedOnlyOnLoopback) {
  const auto& c = GetParam();
  RouterFixture fixture(c.bind);
  FakeRequest request("GET", "/health", http::Headers{{"host", c.host}});
  EXPECT_EQ(fixture.call(request).status, c.status);
}

INSTANTIATE_TEST_SUITE_P(All, BindHost,
                         ::testing::Values(BindHostCase{"0.0.0.0:8080", "evil.example", 200},
                                           BindHostCase{"10.1.2.3:8080", "evil.example", 200},
                                           BindHostCase{"[::]:8080", "evil.example", 200},
                                           BindHostCase{"[::1]:8080", "evil.example", 403},
                                           BindHostCase{"127.9.9.9:8080", "evil.example", 403},
                                           BindHostCase{"[::ffff:127.0.0.1]:8080", "evil.example", 403},
                                           BindHostCase{"[::1]:8080", "localhost", 200}));

}  // namespace
}  // namespace tarnwick::server
