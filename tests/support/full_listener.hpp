// A listener on 127.0.0.1 that never accepts, with its accept queue already
// full: the kernel drops further connection attempts, so a connect to it
// never completes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

namespace tarnwick::support {

class FullListener {
 public:
  FullListener() : acceptor_(context_, boost::asio::ip::tcp::v4()) {
    acceptor_.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen(0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(port());
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);  // completes or hangs; either fills
      fillers_.push_back(fd);
    }
    // The fillers' handshakes settle before anyone else knocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  bool filled() const { return fillers_.size() == 4; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string address() const { return fmt::format("127.0.0.1:{}", port()); }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port(), path); }

 private:
  boost::asio::io_context context_;  // never run: only holds the listener
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<int> fillers_;
};

}  // namespace tarnwick::support
