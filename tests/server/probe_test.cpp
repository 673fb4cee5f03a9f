// The TCP probe against listeners on 127.0.0.1: one that accepts, a closed
// port, one whose accept queue is full, and an address no resolver takes.
#include "server/probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

constexpr std::string_view kServer = "tarnwick::server";

std::string address_of(const tcp::acceptor& acceptor) {
  return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
}

// Runs one probe to its end on a context of its own.
std::vector<support::CapturedRecord> probe(const std::string& address) {
  support::LogCapture logs("info");
  asio::io_context context;
  auto done = asio::co_spawn(context, probe_tcp(address), asio::use_future);
  context.run();
  done.get();
  std::vector<support::CapturedRecord> records;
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
  auto records = probe("127.0.0.1:9:443");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_TRUE(records[0].message.starts_with("TCP probe 127.0.0.1:9:443 \u2192 unreachable: ")) << records[0].message;
  EXPECT_GT(records[0].message.size(), std::string("TCP probe 127.0.0.1:9:443 \u2192 unreachable: ").size());
}

TEST(TcpProbe, GivesUpAfterFiveSeconds) {
  // A listener that never accepts, with its queue already full: the kernel
  // drops further connection attempts, so the probe's connect hangs.
  asio::io_context context;
  tcp::acceptor acceptor(context, tcp::v4());
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
  acceptor.listen(0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(acceptor.local_endpoint().port());
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);  // completes or hangs; either fills
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  auto records = probe(address_of(acceptor));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "TCP probe " + address_of(acceptor) + " \u2192 timed out (5s)");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 5900ms) << "the record comes when the limit runs out";
  for (int fd : fillers) ::close(fd);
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
