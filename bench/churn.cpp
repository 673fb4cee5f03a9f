// The connection churn client of bench/churn.sh, on 127.0.0.1 only:
//   churn PORT SECONDS CLIENTS h1|h2 REQUESTS PATH
// CLIENTS threads each connect, send REQUESTS GETs of PATH at once (HTTP/2:
// the preface, SETTINGS and a HEADERS frame per request with END_STREAM;
// HTTP/1.1: pipelined requests) and close without reading, in a loop for
// SECONDS; prints the connections made and the ones that failed to connect.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "h2_frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using tarnwick::bench::frame;

// A literal header field without indexing, new name; short names and values.
void literal(std::string& block, std::string_view name, std::string_view value) {
  block.push_back('\0');
  block.push_back(static_cast<char>(name.size()));
  block.append(name);
  block.push_back(static_cast<char>(value.size()));
  block.append(value);
}

std::string h2_bytes(int requests, std::string_view path) {
  std::string block;
  literal(block, ":method", "GET");
  literal(block, ":scheme", "http");
  literal(block, ":path", path);
  literal(block, ":authority", "127.0.0.1");
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += frame(0x4, 0, 0, {});
  for (int i = 0; i < requests; ++i) out += frame(0x1, 0x4 | 0x1, static_cast<std::uint32_t>(2 * i + 1), block);
  return out;
}

std::string h1_bytes(int requests, std::string_view path) {
  std::string out;
  for (int i = 0; i < requests; ++i) {
    out.append("GET ").append(path).append(" HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n");
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 || std::string_view(argv[1]) != "churn") {
    std::fprintf(stderr, "usage: %s churn PORT SECONDS CLIENTS h1|h2 REQUESTS PATH\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto seconds = std::atoi(argv[3]);
  const int clients = std::atoi(argv[4]);
  const bool h2 = std::string_view(argv[5]) == "h2";
  const int requests = std::atoi(argv[6]);
  const std::string bytes = h2 ? h2_bytes(requests, argv[7]) : h1_bytes(requests, argv[7]);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<long> made{0};
  std::atomic<long> failed{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
          failed.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send_all(fd, bytes)) {
          made.fetch_add(1);
        } else {
          failed.fetch_add(1);
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%ld connections, %ld failed\n", made.load(), failed.load());
  return 0;
}
