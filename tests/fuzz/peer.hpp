// The server targets' client: a plain non-blocking socket outside the
// io_context, so one thread drives both ends and every step happens in the
// same order on each run.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::fuzz {

class Peer {
 public:
  // With `shared_port`, from the one local port that every such peer of the
  // process uses: a client that closes first leaves a TIME_WAIT entry behind,
  // and these then hold one port instead of a new one per input.
  Peer(std::uint16_t port, bool shared_port);
  ~Peer() { reset(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Whether the connection was made; if not, connect_error() says why.
  bool connected() const { return connect_error_ == 0; }
  int connect_error() const { return connect_error_; }

  void send(std::string_view bytes) { out_.append(bytes); }
  // Moves bytes both ways as far as the kernel lets; true when any moved.
  bool pump();
  void half_close();
  // Closes with a reset: no TIME_WAIT left behind on either side.
  void reset();

  bool ended() const { return eof_ || gone_; }
  const std::string& received() const { return in_; }

 private:
  bool connect(const sockaddr_in& to, const sockaddr_in* from);
  // False when the port is taken meanwhile (or the same pair is still in
  // TIME_WAIT); the caller then lets the kernel pick.
  bool connect_from_shared(const sockaddr_in& to);

  int fd_ = -1;
  int connect_error_ = 0;
  std::string out_;
  std::string in_;
  bool eof_ = false;
  bool gone_ = false;
};

}  // namespace tarnwick::fuzz
