// A TCP server on 127.0.0.1 with an OS-picked port that hands every accepted
// connection to a blocking script on a thread of its own, for tests that
// need exact control over the bytes on the wire.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::support {

class RawServer {
 public:
  using Socket = boost::asio::ip::tcp::socket;
  using Script = std::function<void(Socket&)>;

  explicit RawServer(Script script);
  // Shuts down connections still open, then joins every thread.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;
  std::size_t accepted() const;
  // Blocks until `count` scripts have returned.
  void wait_finished(std::size_t count);

 private:
  void accept_loop();

  Script script_;
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::size_t finished_ = 0;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
};

// One request: the head up to the blank line and a Content-Length body, raw.
// Empty when the peer closed first.
std::string read_request(RawServer::Socket& socket);
// False when the peer went away.
bool write_all(RawServer::Socket& socket, std::string_view bytes);
// Reads and drops bytes until the peer closes or resets; true then.
bool wait_for_close(RawServer::Socket& socket);

}  // namespace tarnwick::support
