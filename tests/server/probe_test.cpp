// The TCP probe against listeners on 127.0.0.1: one that accepts, a closed
// port, one whose accept queue is full, and an address no resolver takes.
#include "server/probe.hpp"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/full_listener.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view kServer = "tarnwick::server";

// The acceptor was bound to port 0, so the port the OS picked is read back from its local
// endpoint.
std::string address_of(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Runs one probe to its end on a context of its own.
std::vector<support::CapturedRecord> probe(const std::string& address) {
  // The capture is opened before the probe starts and read after `run` returns, so it holds every
  // record the probe wrote.
  support::LogCapture logs("info");
  asio::io_context context;
  auto done = asio::co_spawn(context, probe_tcp(address), asio::use_future);
  // Only the probe's work is on this context, so `run` returns when the probe ends; `get` then
  // rethrows anything the probe threw.
  context.run();
  done.get();
  std::vector<support::CapturedRecord> records;
  // Only records under `kServer` are kept, so each test can count the probe's own records exactly.
  for (auto& r : logs.records())
    if (r.target == kServer) records.push_back(std::move(r));
  return records;
}

TEST(TcpProbe, ReportsAListenerAsReachable) {
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string address = address_of(acceptor);
  auto records = probe(address);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].message, "TCP probe " + address + " \u2192 reachable");
}

TEST(TcpProbe, ReportsAClosedPortAsUnreachable) {
  std::string address;
  {
    // The acceptor and its context are destroyed at the end of this block, so the probe targets a
    // port with no listener and gets a refusal.
    asio::io_context context;
    tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
    address = address_of(acceptor);
  }
  auto records = probe(address);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "TCP probe " + address + " \u2192 unreachable: Connection refused");
}

TEST(TcpProbe, AnAddressWithTwoPortsDoesNotResolve) {
  // A second colon makes the text unusable as host and port, so the probe fails at resolving,
  // before any connect.
  auto records = probe("127.0.0.1:9:443");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("TCP probe 127.0.0.1:9:443 \u2192 unreachable: ")) << records[0].message;
  // Checks that some error text follows the prefix, without depending on the resolver's exact
  // wording.
  EXPECT_GT(records[0].message.size(), std::string("TCP probe 127.0.0.1:9:443 \u2192 unreachable: ").size());
}

TEST(TcpProbe, GivesUpAfterFiveSeconds) {
  // The listener's accept queue is full, so a connect is neither accepted nor refused and only the
  // probe's own limit ends it.
  support::FullListener listener;
  ASSERT_TRUE(listener.filled());
  const auto started = std::chrono::steady_clock::now();
  auto records = probe(listener.address());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "TCP probe " + listener.address() + " \u2192 timed out (5s)");
  // 4900 ms rather than 5 s allows for small differences between the probe's timer and this clock.
  EXPECT_GE(took, 4900ms);
  // A margin for a loaded machine, still well short of a second limit.
  EXPECT_LT(took, 9s) << "the record comes when the limit runs out";
}

TEST(TcpProbe, SpawnedProbesRunOnTheirOwn) {
  support::LogCapture logs("info");
  asio::io_context context;
  tcp::acceptor acceptor(context, {asio::ip::make_address_v4("127.0.0.1"), 0});
  spawn_tcp_probe(context.get_executor(), address_of(acceptor));
  spawn_tcp_probe(context.get_executor(), address_of(acceptor));
  context.run();  // returns once both detached probes are done
  EXPECT_EQ(logs.messages(log::Level::Info, kServer).size(), 2u);
}

}  // namespace
}  // namespace tarnwick::server
