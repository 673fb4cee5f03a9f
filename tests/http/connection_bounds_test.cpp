// The bounds on open connections: past the cap, and at the process's
// descriptor limit, a new connection is accepted and closed at once instead
// of waiting in the backlog, and serving goes on once a connection ends.
//
// Built as a binary of its own, with its own copy of the server, without
// UndefinedBehaviorSanitizer's vptr check: that check opens a pipe the
// first time it meets a type, so at the descriptor limit it fails by itself.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.hpp"
#include "http/test_server.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;
using test::guard;
using test::TestServer;

constexpr std::string_view kRequest = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kAnswerEnd = "\r\n\r\nok";

Handler ok_handler() {
  return [](Request&) -> boost::asio::awaitable<Response> {
    Response response;
    response.body = std::string("ok");
    co_return response;
  };
}

// A kept-alive connection that has had one answer, so the server holds it.
std::unique_ptr<support::RawSocket> served_connection(const TestServer& server) {
  auto socket = std::make_unique<support::RawSocket>(server.port());
  EXPECT_TRUE(socket->connected());
  socket->send(kRequest);
  const std::string& got = socket->read_until(kAnswerEnd, guard);
  EXPECT_NE(got.find(kAnswerEnd), std::string::npos) << got;
  return socket;
}

// A client socket made before the test takes the process to its limit,
// connected when the test asks.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request`, then reads until the answer's end or the server's close.
  // Empty and closed: refused; ending in kAnswerEnd: served.
  struct Outcome {
    std::string received;
    bool closed = false;
    std::chrono::steady_clock::duration took{};
  };
  Outcome exchange(std::uint16_t port, std::string_view request) {
    Outcome out;
    const auto started = std::chrono::steady_clock::now();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return out;
    (void)!::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = started + guard;
    while (out.received.find(kAnswerEnd) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        out.closed = true;
        break;
      }
      out.received.append(buffer, static_cast<std::size_t>(n));
    }
    out.took = std::chrono::steady_clock::now() - started;
    return out;
  }

 private:
  int fd_;
};

bool served(const Client::Outcome& o) { return o.received.ends_with(kAnswerEnd); }
bool refused(const Client::Outcome& o) { return o.closed && o.received.empty(); }

// The connection count is given back on the server's thread a moment after
// the client closes: a new connection is tried until one is served.
bool served_again(const TestServer& server) {
  const auto until = std::chrono::steady_clock::now() + 30s;  // a margin for a loaded machine
  while (std::chrono::steady_clock::now() < until) {
    Client client;
    if (served(client.exchange(server.port(), kRequest))) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ConnectionBounds, PastTheCapNewConnectionsAreClosedAtOnce) {
  ServerOptions options;
  options.max_connections = 4;
  TestServer server(ok_handler(), options);
  std::vector<std::unique_ptr<support::RawSocket>> held;
  for (int i = 0; i < 4; ++i) held.push_back(served_connection(server));
  for (int i = 0; i < 2; ++i) {
    Client client;
    const auto outcome = client.exchange(server.port(), kRequest);
    EXPECT_TRUE(refused(outcome)) << outcome.received;
    EXPECT_TRUE(outcome.took < guard / 2);
  }
  held.front()->close();
  EXPECT_TRUE(served_again(server));
}

// Descriptors open, and the highest one's number.
std::pair<std::size_t, int> open_fds() {
  std::size_t n = 0;
  int highest = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return {n - 1, highest};  // less the listing's own
}

std::chrono::microseconds cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Lowers this process's descriptor limit and takes every descriptor left
// under it; both are undone at the end of the scope.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(open_fds().second + 16);
    ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (int fd; ok_ && (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    ok_ = ok_ && errno == EMFILE && !taken_.empty();
  }
  ~DescriptorsUsedUp() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool ok_ = false;
};

TEST(ConnectionBounds, AtTheDescriptorLimitNewConnectionsAreClosedAtOnce) {
  TestServer server(ok_handler());
  std::vector<std::unique_ptr<support::RawSocket>> held;
  for (int i = 0; i < 3; ++i) held.push_back(served_connection(server));
  const std::size_t open = open_fds().first;
  {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>());
    DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.ok());
    // Each worker accepts on its own duplicate of the listener: one whose
    // spare is given up may let another accept the connection in earnest.
    // Either way the client is not left waiting in the backlog.
    for (auto& client : clients) {
      const auto outcome = client->exchange(server.port(), kRequest);
      EXPECT_TRUE(served(outcome) || refused(outcome)) << outcome.received;
      EXPECT_TRUE(outcome.took < guard / 2);
    }
    // With no connection waiting, the workers wait for one: at the limit
    // accept fails before it looks at the backlog, and trying again at once
    // would keep every worker busy.
    const auto cpu_before = cpu_time();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(cpu_time() - cpu_before, 250ms) << "the workers spin while no connection waits";
    clients.clear();
    // A held connection ends, and with its descriptors free the next one is served.
    held.front()->close();
    held.erase(held.begin());
    EXPECT_TRUE(served_again(server));
  }
  // The refused connections are gone. A worker whose spare another one's
  // accept took only takes it again at its next connection, so one less may show.
  std::size_t now = open_fds().first;
  const auto until = std::chrono::steady_clock::now() + 30s;  // a margin for a loaded machine
  while (now > open - 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    now = open_fds().first;
  }
  EXPECT_LE(now, open - 2);
}

}  // namespace
}  // namespace tarnwick::http
