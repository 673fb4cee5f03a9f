#include "e2e/sandbox.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_test_client.hpp"

namespace tarnwick::e2e {
namespace {

using namespace std::chrono_literals;
using support::HttpResult;
using support::HttpVersion;

// Prefix of the listener's record; ServerProcess takes its appearance to mean the listener is
// about to bind.
constexpr std::string_view kListening = "Starting TARNWICK proxy server on ";
// Vary value expected once on every answer, error answers included.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// IPv4 loopback with the port in network byte order; port 0 lets the kernel choose one on bind.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A port that was free a moment ago; whoever binds it next may lose a race,
// which ServerProcess handles by trying another.
std::uint16_t free_port() {
  // Binds to port 0 and reads back the assigned port, returning 0 if socket, bind or getsockname
  // fails; closing the socket frees the port for the server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A bare TCP connect probe, closed at once; any failed connect yields false.
bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Only the bind string varies between tests; the other values are fixed.
std::string config_for(std::string_view bind) {
  return "server:\n  bind: \"" + std::string(bind) +
         "\"\n  upstream-url: \"http://127.0.0.1:9/v1\"\n"
         "llm:\n  endpoint: \"http://127.0.0.1:9/v1/chat/completions\"\n";
}

// The built program serving in the background until destroyed.
class ServerProcess {
 public:
  // `bind_for` gives server.bind for a port; a port that another process
  // took in the meantime is replaced by a fresh one.
  explicit ServerProcess(std::function<std::string(std::uint16_t)> bind_for = [](std::uint16_t port) {
    // Default bind: the given port on IPv4 loopback.
    return "127.0.0.1:" + std::to_string(port);
  }) {
    // Up to five attempts, each with a fresh port and sandbox. A failure other than AddrInUse
    // stops retrying at once, leaving serving() false and failure() describing the last run.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      if (start(bind_for(port_))) return;
      if (finished_.err.find("AddrInUse") == std::string::npos) return;
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool serving() const { return serving_; }
  std::uint16_t port() const { return port_; }
  const Sandbox& sandbox() const { return *box_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // Output so far (or all of it once ended).
  std::string out() const {
    // Locked because the watching thread keeps replacing seen_ while the process runs.
    std::lock_guard lock(mutex_);
    return seen_.out;
  }
  // Why it did not serve.
  std::string failure() const { return "out: " + finished_.out + "\nerr: " + finished_.err; }

 private:
  // One attempt: returns true once the port accepts connections, false if the process exited
  // first. Any earlier run is stopped and its sandbox replaced.
  bool start(const std::string& bind) {
    stop();
    box_ = std::make_unique<Sandbox>();
    box_->write("tarnwick.yaml", config_for(bind));
    // Reset before the thread starts, because stop() leaves stop_requested_ true and an earlier
    // exit leaves exited_ true.
    stop_requested_ = false;
    exited_ = false;
    // call_once makes whichever comes first fulfil the promise, the listening record or the
    // process exit; set_value twice would throw. Shared pointers keep the promise and flag alive
    // inside the thread's lambdas.
    auto listening = std::make_shared<std::promise<void>>();
    auto once = std::make_shared<std::once_flag>();
    auto signal = [listening, once] { std::call_once(*once, [&] { listening->set_value(); }); };
    thread_ = std::thread([this, signal] {
      ProcessOptions options;
      // A long bound so the server can outlive the whole suite.
      options.timeout = 300s;
      // Copies the partial output into seen_ for out(), signals on the listening record and
      // returns whether stop() has been requested.
      options.stop_when = [this, signal](const ProcessResult& r) {
        {
          std::lock_guard lock(mutex_);
          seen_ = r;
        }
        if (r.out.find(kListening) != std::string::npos) signal();
        return stop_requested_.load();
      };
      ProcessResult r = box_->run({}, options);
      {
        std::lock_guard lock(mutex_);
        seen_ = r;
      }
      // Written without the lock; it is read only after exited_ is set or the thread has been
      // joined.
      finished_ = std::move(r);
      exited_ = true;
      signal();
    });
    // Blocks until the record appears or the process exits; a run that does neither waits here
    // until the timeout.
    listening->get_future().wait();
    // The record comes just before the listener binds: wait for it to accept.
    while (!exited_ && !accepts_connections(port_)) std::this_thread::sleep_for(10ms);
    // The thread has already set exited_, so join returns once it finishes, and finished_ then
    // holds the failed run's output.
    if (exited_) {
      thread_.join();
      return false;
    }
    serving_ = true;
    return true;
  }

  // Called at the start of every attempt and from the destructor; with no thread running, it only
  // resets the flags.
  void stop() {
    stop_requested_ = true;
    if (thread_.joinable()) thread_.join();
    serving_ = false;
  }

  // A fresh sandbox per attempt, held by pointer so it can be replaced.
  std::unique_ptr<Sandbox> box_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> exited_{false};
  // Used only on the owning thread, unlike the two atomics.
  bool serving_ = false;
  // Guards seen_, which the watching thread and out() share.
  mutable std::mutex mutex_;
  // The latest output seen while running, then the final result.
  ProcessResult seen_;
  // The final result of the run, set once on the watching thread.
  ProcessResult finished_;
};

// One request with a few header expectations; "allow" never appears.
struct Exchange {
  // Names the test case, together with the HTTP version.
  std::string name;
  std::string method;
  std::string path;
  support::HeaderList headers;
  std::string body;
  long status;
  std::string answer_body;
  std::optional<std::string> content_type;  // none: no content-type header
  bool preflight = false;                   // the two OPTIONS headers too
};

struct ExchangeCase {
  HttpVersion version;
  Exchange exchange;
};

// Any version other than Http1 is named Http2.
std::string version_name(HttpVersion v) { return v == HttpVersion::Http1 ? "Http1" : "Http2"; }

void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << version_name(c.version) << " " << c.exchange.method << " " << c.exchange.path;
}

// Exact health body, compared byte for byte, so key order matters.
const std::string kHealth = R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})";
const std::string kJsonType = "application/json";
const std::string kTextType = "text/plain; charset=utf-8";

// Every answer here, errors included, is also checked for the CORS headers. PUT /health still
// answers 200, and OPTIONS is answered even on an unknown path. A foreign host name gets 403,
// while localhost with any port is accepted. The large body is 2*1024*1024+1 = 2097153 bytes, one
// byte past 2 MiB.
std::vector<Exchange> exchanges() {
  const support::HeaderList json{{"content-type", "application/json"}};
  return {
      {"Health", "GET", "/health", {}, "", 200, kHealth, kJsonType},
      {"PutHealth", "PUT", "/health", json, "{}", 200, kHealth, kJsonType},
      {"Models", "GET", "/v1/models", {}, "", 200,
       R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"tarnwick"}],"object":"list"})",
       kJsonType},
      {"Stats", "GET", "/stats", {}, "", 200,
       R"({"image_pipeline_enabled":true,)"
       R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,)"
       R"("stream_output_tokens":0,"stream_requests":0,"total_tokens":0},)"
       R"("local":{"input_tokens_estimated":0,"requests":0},)"
       R"("local_llm":"http://127.0.0.1:9/v1/chat/completions","per_model":{},)"
       R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,)"
       R"("stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,)"
       R"("total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
       R"("requests_processed":0,"tool_execution_enabled":true,"upstream":"http://127.0.0.1:9/v1"})",
       kJsonType},
      {"PreflightChat", "OPTIONS", "/v1/chat/completions", {{"origin", "http://a.example"}}, "", 200, "",
       std::nullopt, true},
      {"PreflightStats", "OPTIONS", "/stats", {}, "", 200, "", std::nullopt, true},
      {"PreflightUnknownPath", "OPTIONS", "/nowhere", {}, "", 200, "", std::nullopt, true},
      {"UnknownPath", "GET", "/nowhere", {}, "", 404, "", std::nullopt},
      {"TrailingSlash", "GET", "/health/", {}, "", 404, "", std::nullopt},
      {"ChatWithoutBody", "GET", "/v1/chat/completions", {}, "", 415,
       "Expected request with `Content-Type: application/json`", kTextType},
      {"ChatTooLarge", "POST", "/v1/chat/completions", json, std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded", kTextType},
      {"ChatBadSyntax", "POST", "/v1/chat/completions", json, R"({"model":"m" "messages":[]})", 400,
       "Failed to parse the request body as JSON: expected `,` or `}` at line 1 column 14", kTextType},
      {"ChatBadData", "POST", "/v1/chat/completions", json, R"({"model":5,"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: model: invalid type: integer `5`, expected a "
       "string at line 1 column 10",
       kTextType},
      {"ForeignHost", "GET", "/health", {{"host", "evil.example"}}, "", 403, "", std::nullopt},
      {"ForeignHostPreflight", "OPTIONS", "/stats", {{"host", "evil.example:80"}}, "", 403, "", std::nullopt},
      {"LocalhostHost", "GET", "/health", {{"host", "localhost:1"}}, "", 200, kHealth, kJsonType},
  };
}

// Each exchange runs under both versions, except ChatTooLarge over HTTP/2.
std::vector<ExchangeCase> exchange_cases() {
  std::vector<ExchangeCase> cases;
  for (HttpVersion v : {HttpVersion::Http1, HttpVersion::Http2PriorKnowledge}) {
    for (auto& e : exchanges()) {
      // Over HTTP/2 the server answers 413 at once and then stops the upload
      // with a NO_ERROR reset; this curl fails the upload on that reset and
      // drops the answer, so the case runs over HTTP/1.1 only.
      if (v == HttpVersion::Http2PriorKnowledge && e.name == "ChatTooLarge") continue;
      cases.push_back({v, e});
    }
  }
  return cases;
}

class Serving : public ::testing::TestWithParam<ExchangeCase> {
 protected:
  // One server for the whole suite; if it never served, every case fails at its first assertion
  // with the failure text.
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};

ServerProcess* Serving::server_ = nullptr;

TEST_P(Serving, AnswersOverTheWire) {
  ASSERT_TRUE(server_->serving()) << server_->failure();
  const auto& [version, e] = GetParam();
  HttpResult r = support::http_request(version, e.method, server_->url(e.path), e.headers, e.body);
  ASSERT_TRUE(r.ok()) << r.error;
  // Checks that curl used the requested version and did not fall back.
  EXPECT_EQ(r.http_version, version == HttpVersion::Http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(r.status, e.status);
  EXPECT_EQ(r.body, e.answer_body);
  EXPECT_EQ(r.header("content-type"), e.content_type);
  // Exactly one value each, so a duplicated CORS header fails.
  EXPECT_EQ(r.header_all("access-control-allow-origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r.header_all("vary"), std::vector<std::string>{std::string(kVary)});
  EXPECT_EQ(r.header("allow"), std::nullopt);
  if (e.preflight) {
    EXPECT_EQ(r.header("access-control-allow-methods"), "GET,POST,OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
  } else {
    EXPECT_EQ(r.header("access-control-allow-methods"), std::nullopt);
  }
}

// Names such as Http1_Health join the version and the case name.
INSTANTIATE_TEST_SUITE_P(All, Serving, ::testing::ValuesIn(exchange_cases()), [](const auto& info) {
  return version_name(info.param.version) + "_" + info.param.exchange.name;
});

// The record carries thread id 01, the tarnwick::server target and the bound port.
TEST(Server, LogsTheAddressItListensOn) {
  ServerProcess server;
  ASSERT_TRUE(server.serving()) << server.failure();
  const std::string expected = " INFO ThreadId(01) tarnwick::server: Starting TARNWICK proxy server on 127.0.0.1:" +
                               std::to_string(server.port()) + "\n";
  EXPECT_NE(server.out().find(expected), std::string::npos) << server.out();
}

TEST(Server, AllInterfacesAreLoggedAndNotLimitedToLocalNames) {
  // Binds all interfaces on the chosen port; the url still goes to loopback.
  ServerProcess server([](std::uint16_t port) { return "0.0.0.0:" + std::to_string(port); });
  ASSERT_TRUE(server.serving()) << server.failure();
  EXPECT_NE(server.out().find("Starting TARNWICK proxy server on 0.0.0.0:" + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << server.out();
  // Only a listener on loopback refuses other host names.
  HttpResult r = support::http_request(HttpVersion::Http1, "GET", server.url("/health"), {{"host", "evil.example"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
}

// A second process given the first one's port logs every start record, then fails at bind with the
// AddrInUse debug form and exit code 1.
TEST(Server, ASecondInstanceOnTheSameAddressFailsToBind) {
  ServerProcess first;
  ASSERT_TRUE(first.serving()) << first.failure();
  Sandbox box;
  box.write("tarnwick.yaml", config_for("127.0.0.1:" + std::to_string(first.port())));
  auto r = box.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: IoError { kind: AddrInUse, code: 98, message: \"Address already in use\" }\n");
  // The start records come first, the listener's included.
  EXPECT_NE(r.out.find("tarnwick: Starting TARNWICK v0.1.0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tarnwick: Configuration loaded from: tarnwick.yaml\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(kListening) + "127.0.0.1:" + std::to_string(first.port()) + "\n"),
            std::string::npos)
      << r.out;
  // The first one keeps serving.
  HttpResult health = support::http_request(HttpVersion::Http1, "GET", first.url("/health"));
  EXPECT_EQ(health.status, 200) << health.error;
}

// Bind strings that fail socket address parsing: a host name, a missing port and a scoped IPv6
// address.
class BadBind : public ::testing::TestWithParam<std::string> {};

TEST_P(BadBind, EndsStartUpWithTheInvalidAddressError) {
  Sandbox box;
  box.write("tarnwick.yaml", config_for(GetParam()));
  auto r = box.run({});
  EXPECT_EQ(r.exit_code, 1);
  // The bind error is wrapped in Config(Validation(...)) and follows the loaded-from record, so
  // start-up got that far before it failed.
  EXPECT_EQ(r.err, "Error: Config(Validation(\"Invalid bind address: invalid socket address syntax\"))\n");
  EXPECT_NE(r.out.find("tarnwick: Configuration loaded from: tarnwick.yaml\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kListening), std::string::npos) << r.out;
}

// Cases are named by index, 0 to 2, because the bind strings hold characters that test names
// cannot contain.
INSTANTIATE_TEST_SUITE_P(All, BadBind, ::testing::Values("localhost:8080", "127.0.0.1", "[::1%lo]:8080"),
                         [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace tarnwick::e2e
