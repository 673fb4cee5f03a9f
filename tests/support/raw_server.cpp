#include "support/raw_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::support {

namespace asio = boost::asio;
using asio::ip::tcp;

RawServer::RawServer(Script script)
    : script_(std::move(script)), acceptor_(context_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept_thread_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // shutdown, not close: the connection thread still owns its socket; this only makes its
    // blocked reads and writes return.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes the blocking accept.
  {
    asio::io_context wake_context;
    tcp::socket wake(wake_context);
    boost::system::error_code ec;
    // The accept this wakes sees stopping_ and returns, dropping that connection; a connect error
    // is ignored.
    wake.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_), ec);
  }
  accept_thread_.join();
  // The accept thread has ended, so connections_ no longer grows while it is joined.
  for (std::thread& t : connections_) t.join();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t RawServer::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void RawServer::wait_finished(std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return finished_ >= count; });
}

void RawServer::accept_loop() {
  for (;;) {
    tcp::socket socket(context_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    std::lock_guard lock(mutex_);
    // stopping_ is checked after accept returns, so the wake-up connection is never handed to the
    // script.
    if (stopping_) return;
    if (ec) continue;
    ++accepted_;
    open_fds_.push_back(socket.native_handle());
    connections_.emplace_back([this, s = std::move(socket)]() mutable {
      script_(s);
      std::lock_guard lock(mutex_);
      // The descriptor leaves open_fds_ before close, so the destructor never shuts down a number
      // the system has given out again.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), s.native_handle()), open_fds_.end());
      boost::system::error_code ignored;
      s.close(ignored);
      ++finished_;
      changed_.notify_all();
    });
  }
}

std::string read_request(RawServer::Socket& socket) {
  std::string data;
  char buffer[4096];
  boost::system::error_code ec;
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) return {};
    data.append(buffer, n);
  }
  head_end += 4;
  std::size_t length = 0;
  std::string lower = data.substr(0, head_end);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // Content-Length is found in a lowercased copy of the head; 17 is the length of
  // "\r\ncontent-length:", and without the header the body length is 0.
  if (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t from = lower.find_first_not_of(' ', at + 17);
    std::from_chars(lower.data() + from, lower.data() + lower.size(), length);
  }
  // With a 100-byte head and Content-Length 10 this reads until 110 bytes are in; bytes read past
  // that stay at the end of the result.
  while (data.size() < head_end + length) {
    std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec) break;
    data.append(buffer, n);
  }
  return data;
}

bool write_all(RawServer::Socket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool wait_for_close(RawServer::Socket& socket) {
  char buffer[4096];
  for (;;) {
    boost::system::error_code ec;
    socket.read_some(asio::buffer(buffer), ec);
    // True only for an orderly close or a reset by the client; any other error gives false.
    if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
}

}  // namespace tarnwick::support
