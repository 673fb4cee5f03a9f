// The runtime over real sockets: connections spread over the workers, each
// served from accept to close by one of them; and when the idle trim is due.
#include "http/runtime.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "http/test_server.hpp"
#include "support/http_test_client.hpp"

namespace tarnwick::http {
namespace {

using namespace std::chrono_literals;

// --- HTTP/2 by hand: header fields as HPACK literals without indexing, so
// that no table state is kept.

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Frame type codes as HTTP/2 numbers them; only DATA and HEADERS are looked for in the server's
// bytes, and SETTINGS is sent once, empty, after the preface.
constexpr std::uint8_t kData = 0x0, kHeaders = 0x1, kSettings = 0x4;
// Flag bits: a HEADERS frame carrying both is a whole request with no body, and either DATA or
// HEADERS with END_STREAM ends the server's answer on that stream.
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// Lays out the nine-byte frame head, then the payload: a 24-bit big-endian length, the type, the
// flags and a 32-bit big-endian stream id, so an empty SETTINGS frame is exactly nine bytes with
// type 4 and every other byte zero.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  for (int shift : {16, 8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((stream >> shift) & 0xff);
  out += payload;
  return out;
}

// Each field is a literal without indexing under a new name: a zero byte, then a one-byte length
// and the name, then a one-byte length and the value. A single length byte is a valid HPACK length
// only for strings shorter than 127 bytes.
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
  // The handler files each request under this value, so all requests sent on one socket share one
  // key.
  field("x-connection", connection);
  return frame(kHeaders, kEndStream | kEndHeaders, stream, block);
}

// The server's frames in `bytes` that end a stream.
std::size_t ended_streams(std::string_view bytes) {
  // Walks whole frames from the start of what was received and stops at a frame whose payload has
  // not fully arrived, so calling it again on the grown buffer counts from scratch without double
  // counting.
  std::size_t count = 0;
  while (bytes.size() >= 9) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The length is the first three bytes, big-endian: bytes 00 01 02 give 258.
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    // Only the frames that close a stream normally are counted; a RST_STREAM, or a HEADERS without
    // END_STREAM that comes before DATA, counts nothing.
    if ((byte(3) == kData || byte(3) == kHeaders) && (byte(4) & kEndStream)) ++count;
    bytes.remove_prefix(9 + length);
  }
  return count;
}

// Which thread served each request, by the connection it came on.
class ServedBy {
 public:
  // Handlers run on the server's worker threads; a request without x-connection is filed under the
  // empty string.
  Handler handler() {
    return [this](Request& request) -> asio::awaitable<Response> {
      const std::string connection(request.headers().get("x-connection").value_or(""));
      {
        // Several workers may record at once, so the map is touched only under the mutex.
        std::lock_guard lock(mutex_);
        threads_[connection].push_back(std::this_thread::get_id());
      }
      Response response;
      response.body = std::string("ok");
      co_return response;
    };
  }
  // Returns a copy taken under the lock, so the caller can go through it while handlers may still
  // be writing.
  std::map<std::string, std::vector<std::thread::id>> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::thread::id>> threads_;
};

TEST(Runtime, SpreadsConnectionsOverTheWorkersAndKeepsEachOnOne) {
  constexpr int kPerProtocol = 16;
  constexpr int kRequests = 4;
  ServedBy served;
  test::TestServer server(served.handler());
  // Every client thread, 16 of each protocol, waits here until all are ready, so the connections
  // reach the server together and the workers have to share them out.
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
          // A request after the first that did not open a new connection shows that all four went
          // over the first client connection.
          EXPECT_EQ(results[i].new_connections, 0) << name << ": a request on a new connection";
        }
      }
    });
    clients.emplace_back([&, c] {
      const std::string name = fmt::format("h2-{}", c);
      support::RawSocket socket(server.port());
      // The client preface must come first on the connection, followed by a SETTINGS frame, here
      // an empty one.
      std::string bytes = std::string(kPreface) + frame(kSettings, 0, 0, "");
      // Client streams take odd ids in increasing order: 1, 3, 5, 7 for the four requests.
      for (int i = 0; i < kRequests; ++i) bytes += get_request(2 * i + 1, server.port(), name);
      start.arrive_and_wait();
      ASSERT_TRUE(socket.connected() && socket.send(bytes)) << name;
      // Keeps reading until all four streams have ended, or until read_some returns false because
      // the connection closed or the test guard ran out.
      while (ended_streams(socket.received()) < kRequests && socket.read_some(test::guard)) {
      }
      EXPECT_EQ(ended_streams(socket.received()), static_cast<std::size_t>(kRequests)) << name;
    });
  }
  for (auto& t : clients) t.join();

  const auto threads = served.threads();
  // One key for each of the 32 connections; an extra key would mean some request arrived without
  // its x-connection header.
  ASSERT_EQ(threads.size(), static_cast<std::size_t>(2 * kPerProtocol));
  std::set<std::thread::id> all;
  for (const auto& [connection, list] : threads) {
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kRequests)) << connection;
    // A connection served from accept to close by one worker yields exactly one distinct thread id
    // across its four requests.
    EXPECT_EQ(std::set(list.begin(), list.end()).size(), 1u) << connection << " was served by several threads";
    all.insert(list.front());
  }
  // If the connections are spread at all, at least two different threads show up among the
  // connections.
  EXPECT_GT(all.size(), 1u) << "every connection was served by one thread";
}

// --- TrimSchedule: a busy check uses 50 ms of CPU or more; two quiet ones
// after it make a trim due.

TEST(TrimSchedule, TrimsOnceWhenTheProcessGoesQuietAfterABusySpell) {
  // Each check is given the process's total CPU time so far; the schedule compares it with the
  // previous value to tell a busy check from a quiet one.
  struct Step {
    int cpu_ms;  // the process's CPU time at the check
    bool trim;
    int cpu_after_trim_ms = 0;  // when the trim itself took time
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"start-up is a busy spell", {{200, false}, {201, false}, {202, true}, {203, false}, {204, false}}},
      {"never busy, never trimmed", {{10, false}, {20, false}, {30, false}, {40, false}}},
      {"the threshold itself is busy", {{50, false}, {51, false}, {52, true}}},
      {"a busy check starts the count again", {{200, false}, {201, false}, {300, false}, {301, false}, {302, true}}},
      {"a trickle after a trim starts none", {{200, false}, {201, false}, {202, true}, {242, false}, {282, false}, {322, false}}},
      {"load after a trim makes the next", {{100, false}, {101, false}, {102, true}, {500, false}, {501, false}, {502, true}}},
      {"the trim's own time is no load", {{100, false}, {101, false}, {102, true, 400}, {401, false}, {402, false}, {403, false}}},
  };
  for (const Case& c : cases) {
    // A 50 ms busy threshold and two quiet checks. In the first case, 0 to 200 is busy, 201 and
    // 202 are quiet, so 202 makes the trim due.
    TrimSchedule schedule(50ms, 2);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const bool due = schedule.check(std::chrono::milliseconds(s.cpu_ms));
      EXPECT_EQ(due, s.trim) << c.name << ", check " << i;
      // Reports the CPU time after the trim, never less than at the check, so the trim's own work
      // is not counted as load. In the last case, 102 to 400 is the trim, 400 to 401 is quiet, and
      // nothing more is due.
      if (due) schedule.trimmed(std::chrono::milliseconds(std::max(s.cpu_ms, s.cpu_after_trim_ms)));
    }
  }
}

}  // namespace
}  // namespace tarnwick::http
