// The server targets' client under libFuzzer, whose timeout alarm is a
// signal handled without SA_RESTART: a wait that the signal interrupts must
// not end the connection, or a healthy server is reported as failing.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fuzz/peer.hpp"
#include "fuzz/targets.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::fuzz::Peer;

void on_alarm(int) {}

// SIGALRM handled as libFuzzer handles it, for one test.
class Alarm {
 public:
  Alarm() {
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &old_);
  }
  ~Alarm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // A signal every `period`, to the process, as libFuzzer's timer sends it.
  static void every(std::chrono::microseconds period) {
    const timeval each{0, static_cast<suseconds_t>(period.count())};
    const itimerval timer{each, each};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }

 private:
  struct sigaction old_ {};
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::uint16_t listen_on_loopback(int fd, int backlog) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof at;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
    return 0;
  return ntohs(at.sin_port);
}

TEST(FuzzPeer, ConnectInterruptedBySignalsStillConnects) {
  Alarm alarm;
  // A queue of one, taken by a first client: the peer's handshake waits
  // (its SYN is dropped and sent again), so its connect blocks.
  Fd listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const std::uint16_t port = listen_on_loopback(listener.fd, 0);
  ASSERT_NE(port, 0);
  Fd first{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(first.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);

  // Signals to this thread while the connect waits; after the first few the
  // queue is freed, so the handshake can finish.
  std::atomic<bool> returned = false;
  const pthread_t self = ::pthread_self();
  std::thread signals([&] {
    for (int i = 0; i < 500 && !returned; ++i) {
      std::this_thread::sleep_for(20ms);
      ::pthread_kill(self, SIGALRM);
      if (i == 10) Fd{::accept(listener.fd, nullptr, nullptr)};
    }
  });
  Peer peer(port, false);
  returned = true;
  signals.join();
  ASSERT_TRUE(peer.connected()) << std::strerror(peer.connect_error());

  // The connection is whole: bytes get through.
  Fd served{::accept(listener.fd, nullptr, nullptr)};
  ASSERT_GE(served.fd, 0);
  peer.send("ping");
  peer.pump();
  pollfd readable{served.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10'000), 1);
  char bytes[8] = {};
  EXPECT_EQ(::recv(served.fd, bytes, sizeof bytes, 0), 4);
  EXPECT_EQ(std::string(bytes), "ping");
}

// libFuzzer's alarm, thousands of times faster: every input of a healthy
// server still passes, the fresh request after it included.
TEST(FuzzPeer, ServerTargetsPassUnderAFastAlarm) {
  struct Case {
    std::string name;
    tarnwick::fuzz::Fault (*check)(std::string_view);
    std::string input;
  };
  const Case cases[] = {
      {"HTTP/1.1", tarnwick::fuzz::h1_fault, std::string(1, '\0') + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"HTTP/2", tarnwick::fuzz::h2_fault, std::string(1, '\1')},
  };
  Alarm alarm;
  Alarm::every(100us);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 200; ++run) {
      if (auto fault = c.check(c.input)) {
        ADD_FAILURE() << "run " << run << ": " << *fault;
        break;
      }
    }
  }
}

}  // namespace
