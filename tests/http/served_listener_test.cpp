// A listener served by every worker, over real sockets: connections spread
// over the workers, each to the one with fewest open, and each served from
// accept to close by one of them.
#include "http/served_listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/test_server.hpp"
#include "runtime/workers.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// --- HTTP/2 by hand: header fields as HPACK literals without indexing, so
// that no table state is kept.

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// HTTP/2 frame type codes; DATA and HEADERS are read back from the server, and SETTINGS is sent
// once, empty, right after the preface.
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4;
// Flag bits: END_STREAM together with END_HEADERS makes a single HEADERS frame a complete request
// that has no body.
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// The frame head is a 24-bit big-endian payload length, then the type and flags, then a 32-bit
// big-endian stream id, nine bytes in all, followed by the payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

// Fields are literals under new names with one-byte lengths, which encode correctly only for names
// and values shorter than 127 bytes; the request is a single HEADERS frame that ends its stream.
std::string get_request(std::uint32_t stream, std::uint16_t port, std::string_view connection) {
  std::string block;
  auto field = [&](std::string_view name, std::string_view value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  field(":method", "GET");
  field(":scheme", "http");
  field(":path", "/");
  field(":authority", fmt::format("127.0.0.1:{}", port));
  field("x-connection", connection);
  return frame(kHeaders, kEndStream | kEndHeaders, stream, block);
}

// The server's frames in `bytes` that end a stream.
std::size_t ended_streams(std::string_view bytes) {
  // Counts only whole frames and stops at the first one that has not yet fully arrived, so the
  // count only grows as more bytes come in.
  std::size_t count = 0;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    // A DATA or HEADERS frame with END_STREAM closes a stream of the answer; any other frame type
    // passes without being counted.
    if ((byte(3) == kData || byte(3) == kHeaders) && (byte(4) & kEndStream)) ++count;
    bytes.remove_prefix(9 + length);
  }
  return count;
}

// Which thread served each request, by the connection it came on.
class ServedBy {
 public:
  // Each request records the thread and the worker index under the connection's x-connection
  // value, or under the empty string if the header is absent.
  Handler handler() {
    return [this](Request& request) -> asio::awaitable<Response> {
      const std::string connection(request.headers().get("x-connection").value_or(""));
      {
        std::lock_guard lock(mutex_);
        threads_[connection].push_back(std::this_thread::get_id());
        // Overwritten on every request, so the map keeps the worker of the latest request on that
        // connection.
        workers_[connection] = runtime::current_worker();
      }
      Response response;
      response.body = std::string("ok");
      co_return response;
    };
  }
  // Returns a copy made under the lock, which is safe to read while workers go on recording.
  std::map<std::string, std::vector<std::thread::id>> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // The worker that served the last request of `connection`, if any came.
  std::optional<std::size_t> worker(const std::string& connection) const {
    std::lock_guard lock(mutex_);
    const auto it = workers_.find(connection);
    // Empty when no request came with that name, and also when current_worker gave no index for
    // the request that did come.
    return it == workers_.end() ? std::nullopt : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::thread::id>> threads_;
  std::map<std::string, std::optional<std::size_t>> workers_;
};

TEST(ServedListener, SpreadsConnectionsOverTheWorkersAndKeepsEachOnOne) {
  constexpr int kPerProtocol = 16;
  constexpr int kRequests = 4;
  ServedBy served;
  test::TestServer server(served.handler());
  // All 32 client threads meet here before any of them sends, so the connections arrive at the
  // same time.
  std::latch start(2 * kPerProtocol);
  std::vector<std::thread> clients;
  for (int c = 0; c < kPerProtocol; ++c) {
    clients.emplace_back([&, c] {
      const std::string name = fmt::format("h1-{}", c);
      std::vector<support::HttpRequest> requests(kRequests);
      for (auto& r : requests) {
        r.url = server.url("/");
        r.headers = {{"x-connection", name}};
      }
      start.arrive_and_wait();
      auto results = support::http_sequence(requests);
      ASSERT_EQ(results.size(), requests.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].status, 200) << name << " " << results[i].error;
        if (i > 0) {
          // Zero new connections on the later requests shows that curl kept all four on its first
          // connection.
          EXPECT_EQ(results[i].new_connections, 0) << name << ": a request on a new connection";
        }
      }
    });
    clients.emplace_back([&, c] {
      const std::string name = fmt::format("h2-{}", c);
      support::RawSocket socket(server.port());
      std::string bytes = std::string(kPreface) + frame(kSettings, 0, 0, "");
      // Four requests on the odd client stream ids 1, 3, 5 and 7, all sent in one write together
      // with the preface.
      for (int i = 0; i < kRequests; ++i) bytes += get_request(2 * i + 1, server.port(), name);
      start.arrive_and_wait();
      ASSERT_TRUE(socket.connected() && socket.send(bytes)) << name;
      // Reads until four streams have ended, or until read_some fails on close or when the test
      // guard runs out.
      while (ended_streams(socket.received()) < kRequests && socket.read_some(test::guard)) {
      }
      EXPECT_EQ(ended_streams(socket.received()), static_cast<std::size_t>(kRequests)) << name;
    });
  }
  for (auto& t : clients) t.join();

  const auto threads = served.threads();
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(2 * kPerProtocol));
  std::set<std::thread::id> all;
  for (const auto& [connection, list] : threads) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kRequests)) << connection;
    // Four requests served by one thread collapse into a set of size one.
    EXPECT_EQ(std::set(list.begin(), list.end()).size(), 1u) << connection << " was served by several threads";
    all.insert(list.front());
  }
  // Two or more distinct threads across all connections shows that the work was spread.
  EXPECT_GT(all.size(), 1u) << "every connection was served by one thread";
}

// A kept-alive HTTP/1.1 connection that has had one answer, so the server holds it.
std::unique_ptr<support::RawSocket> held_connection(const test::TestServer& server, const std::string& name) {
  // The socket is returned to the caller, and the connection stays open on the server for as long
  // as the caller holds it.
  auto socket = std::make_unique<support::RawSocket>(server.port());
  EXPECT_TRUE(socket->connected()) << name;
  socket->send(fmt::format("GET / HTTP/1.1\r\nHost: x\r\nx-connection: {}\r\n\r\n", name));
  // Waits for the end of the head plus the "ok" body, so by the time this returns the handler has
  // run and recorded the worker for this name.
  const std::string& got = socket->read_until("\r\n\r\nok", test::guard);
  EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << name << ": " << got;
  return socket;
}

// Most minus least: counts {3, 2, 3} give 1. The vector must not be empty, since minmax_element on
// an empty range returns end iterators.
std::size_t spread_of(const std::vector<std::size_t>& counts) {
  const auto [least, most] = std::minmax_element(counts.begin(), counts.end());
  return *most - *least;
}

TEST(ServedListener, HandsEachConnectionToTheWorkerWithFewestOpen) {
  ServedBy served;
  test::TestServer server(served.handler());
  const std::size_t workers = server.workers();
  // With a single worker every count would be equal and the placement could not be told apart.
  ASSERT_GE(workers, 2u);
  // Four rounds' worth of connections, so that with even placement every worker ends up with
  // exactly four.
  const std::size_t connections = 4 * workers;

  // Held open one after another: the workers' counts never differ by more than one.
  std::vector<std::unique_ptr<support::RawSocket>> held;
  std::vector<std::size_t> by_worker(workers, 0);
  for (std::size_t c = 0; c < connections; ++c) {
    const std::string name = fmt::format("c{}", c);
    held.push_back(held_connection(server, name));
    const auto worker = served.worker(name);
    ASSERT_TRUE(worker.has_value() && *worker < workers) << name << " was not served by a worker";
    ++by_worker[*worker];
    // Giving each new connection to a worker with the fewest open keeps the counts within one of
    // each other after every connection, not only at the end.
    EXPECT_LE(spread_of(by_worker), 1u) << "after " << name;
    // The server's own per-worker count of open connections must match what the handler observed,
    // one connection at a time.
    EXPECT_EQ(server.open_per_worker(), by_worker) << "after " << name;
  }
  // 4 × workers shares out evenly, so at the end every worker has the same count.
  EXPECT_EQ(spread_of(by_worker), 0u);

  // Closing a connection makes its worker the least busy: the next one goes there.
  const std::size_t closes[] = {connections - 1, 0, connections / 2, 1};
  // Indices spread over the range, at both ends and in the middle; each round closes one
  // connection and opens a new one in its slot.
  for (std::size_t round = 0; round < std::size(closes); ++round) {
    const std::string closed = fmt::format("c{}", closes[round]);
    const auto worker = served.worker(closed);
    ASSERT_TRUE(worker.has_value()) << closed;
    held[closes[round]]->close();
    --by_worker[*worker];
    // The server sees the close only once it reads the end of the connection, so this polls until
    // the server's counts drop.
    ASSERT_TRUE(test::eventually([&] { return server.open_per_worker() == by_worker; }))
        << "the server still counts " << closed << " as open";
    const std::string name = fmt::format("again-{}", round);
    held[closes[round]] = held_connection(server, name);
    // Every other worker holds one more connection, so the worker that just lost one is the only
    // one with the fewest, and the new connection must go to it.
    EXPECT_EQ(served.worker(name), worker) << name << " after " << closed << " closed";
    // The count goes back up, so every round starts from the same balanced state.
    ++by_worker[*worker];
    EXPECT_EQ(server.open_per_worker(), by_worker) << "after " << name;
  }

  // Every connection closed: no worker counts any.
  held.clear();
  // Polled, because the server notices each close on its own schedule.
  EXPECT_TRUE(test::eventually([&] { return server.open_per_worker() == std::vector<std::size_t>(workers, 0); }));
}

}  // namespace
}  // namespace tarnwick::http
