/*
 * A loopback TCP client used to drive a server under fuzzing. The constructor connects, optionally
 * from one local port shared by every Peer in the process. pump moves queued out_ bytes to the
 * socket and socket bytes into in_ without blocking. half_close and reset end the connection
 * gently or abruptly. gone_ marks a failed or broken connection, eof_ marks the end of reading,
 * and connect_error_ keeps the errno of the last failed connect.
 */
#include "fuzz/peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tarnwick::fuzz {

namespace {

// Loopback handshakes take microseconds; a busy machine may stretch that.
constexpr std::chrono::seconds connect_limit{5};

}  // namespace

// With shared_port, the shared local port is tried first and an ordinary connect is the fallback;
// gone_ is set only if every attempt fails.
Peer::Peer(std::uint16_t port, bool shared_port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The listen queue completes the handshake before the server accepts.
  if (!(shared_port && connect_from_shared(to)) && !connect(to, nullptr)) gone_ = true;
}

// Returns true if any bytes were sent or received. Sending stops at a would-block result and
// leaves the rest in out_ for a later call. MSG_NOSIGNAL turns a closed connection into an error
// instead of SIGPIPE.
bool Peer::pump() {
  bool moved = false;
  while (!gone_ && !out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone_ = true;
      break;
    }
    // A partial send removes only the bytes that were sent.
    out_.erase(0, static_cast<std::size_t>(n));
    moved = true;
  }
  while (fd_ >= 0 && !eof_) {
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) eof_ = true;
    // A hard receive error ends both directions; a zero read only ends reading.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone_ = eof_ = true;
    if (n <= 0) break;
    in_.append(buffer, static_cast<std::size_t>(n));
    moved = true;
  }
  return moved;
}

void Peer::half_close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Peer::reset() {
  if (fd_ < 0) return;
  // A zero linger timeout makes close reset the connection instead of closing it in order.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // With fd_ at -1, pump, half_close and reset become no-ops.
  fd_ = -1;
}

// Non-blocking from the start: libFuzzer's timeout alarm is a signal handled
// without SA_RESTART, and a blocking connect(2) it interrupts fails with
// EINTR while the handshake goes on. Only the wait is interrupted here, and
// it is taken up again.
bool Peer::connect(const sockaddr_in& to, const sockaddr_in* from) {
  // Any earlier socket is closed first, so one Peer never holds two.
  reset();
  auto failed = [this] {
    connect_error_ = errno;
    return false;
  };
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return failed();
  const int one = 1;
  // SO_REUSEADDR lets the bind reuse the shared port while an earlier connection on it is still
  // winding down.
  if (from != nullptr && (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                          ::bind(fd_, reinterpret_cast<const sockaddr*>(from), sizeof *from) != 0))
    return failed();
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failed();
    const auto deadline = std::chrono::steady_clock::now() + connect_limit;
    pollfd writable{fd_, POLLOUT, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Waits only for the time left before the deadline, clamped at zero, so retries after EINTR
      // never extend the limit.
      const int ready = ::poll(&writable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) {
        errno = ETIMEDOUT;
        return failed();
      }
      if (errno != EINTR) return failed();
    }
    // Once the socket is writable, SO_ERROR gives the handshake's outcome.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return failed();
    if (error != 0) {
      errno = error;
      return failed();
    }
  }
  connect_error_ = 0;
  return true;
}

bool Peer::connect_from_shared(const sockaddr_in& to) {
  // Starts at 0, so the first call binds an ephemeral port and records it; every later call binds
  // that same port for the rest of the process.
  static std::uint16_t shared = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(shared);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect(to, &from)) return false;
  if (shared == 0) {
    socklen_t length = sizeof from;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&from), &length) == 0) shared = ntohs(from.sin_port);
  }
  return true;
}

}  // namespace tarnwick::fuzz
