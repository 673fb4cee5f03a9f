// The idle watch and sweep of a client's connection pool. curl closes idle
// and dead pooled connections only when a transfer looks for one; with an
// idle limit, the socket of each pooled connection is watched while it is
// idle, and a sweep (a transfer of the client's own that never connects)
// makes curl look over its pool when a connection is due or turned
// readable. One that turned readable is closed here first: curl would keep
// it when it has bytes waiting, and read them as the next request's answer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <curl/curl.h>

#include "http/client_impl.hpp"
#include "http/client_transfer.hpp"
#include "log/log.hpp"

namespace tarnwick::http {

using client_detail::curl_max_age;
using client_detail::kTarget;

namespace {

// curl looks over its pool at most this often, however often it is asked.
constexpr auto kPruneGap = std::chrono::milliseconds(1000);
// curl counts idle time in truncated milliseconds from its own clock reading:
// a sweep comes this much after a connection's due time, so curl finds it due too.
constexpr auto kSweepMargin = std::chrono::milliseconds(5);

// The sweep's transfer never connects: it only makes curl look over its pool.
curl_socket_t no_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

bool Client::Impl::prepare_sweeper() {
  sweeper = curl_easy_init();
  if (sweeper == nullptr) return false;
  CURLcode code = CURLE_OK;
  auto set_option = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(sweeper, option, value);
  };
  // A numeric address needs no resolver; the socket is refused, so nothing is sent.
  set_option(CURLOPT_URL, "http://127.0.0.1:9/");
  set_option(CURLOPT_PROTOCOLS_STR, "http");
  set_option(CURLOPT_NOSIGNAL, 1L);
  set_option(CURLOPT_PROXY, "");
  set_option(CURLOPT_FRESH_CONNECT, 1L);
  set_option(CURLOPT_OPENSOCKETFUNCTION, &no_socket);
  // The age curl checks each pooled connection against is the looking transfer's.
  set_option(CURLOPT_MAXAGE_CONN, curl_max_age(*age));
  if (code != CURLE_OK) return false;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  ::close(pair[1]);
  ended_socket = pair[0];
  return true;
}

// curl stops watching a socket both when the last transfer on its connection
// ends and when that transfer is paused: only the first leaves it idle. curl
// says nothing more of a paused one's socket if the transfer then ends early.
void Client::Impl::socket_released(CURL* easy, curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  if (auto it = active.find(easy); it != active.end() && it->second->paused_) {
    it->second->held_ = fd;
    return;
  }
  mark_idle(fd, watch);
}

void Client::Impl::paused_transfer_ended(curl_socket_t fd) {
  auto it = watches.find(fd);
  // Closed with the transfer, or taken up by another since.
  if (!age || it == watches.end() || !it->second->kept || it->second->want != 0 || it->second->pooled != Pooled::No)
    return;
  mark_idle(fd, it->second);
}

void Client::Impl::mark_idle(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  watch->pooled = Pooled::Idle;
  watch->idle_since = std::chrono::steady_clock::now();
  // Sees the peer's close while pooled. The next transfer's read wait, if
  // one comes first, is this one: no extra system call per request.
  if (watch->descriptor.is_open() && !watch->reading) wait_for_event(fd, watch, CURL_CSELECT_IN);
  plan_sweep(watch->idle_since + *age + kSweepMargin);
}

void Client::Impl::mark_readable(curl_socket_t fd, Watch& watch) {
  // The reactor lets go first, while the descriptor still names the old socket.
  if (watch.descriptor.is_open()) watch.descriptor.release();
  // Closes the connection (the last reference to its socket goes) and leaves
  // curl a descriptor that reads as closed by the peer: its look at the pool,
  // the sweep's or a transfer's, drops it.
  if (::dup3(ended_socket, fd, O_CLOEXEC) < 0)
    log::error(kTarget, "cannot close pooled connection on socket {}: {}", fd, std::strerror(errno));
  watch.pooled = Pooled::Ended;
  if (sweeping) return;  // reviewed when this sweep ends: it may have looked already
  const auto now = std::chrono::steady_clock::now();
  if (now >= last_sweep + kPruneGap) start_sweep(now);
  else plan_sweep(last_sweep + kPruneGap + kSweepMargin);
}

void Client::Impl::plan_sweep(std::chrono::steady_clock::time_point when) {
  if (!sweep_alarm.waiting || when < sweep_alarm.at) arm_timer(&Impl::sweep_alarm, when, &Impl::sweep_if_due);
}

void Client::Impl::sweep_if_due() {
  if (sweeping) return;  // reviewed when it ends
  const auto now = std::chrono::steady_clock::now();
  bool due = false;
  std::optional<std::chrono::steady_clock::time_point> next;
  for (const auto& [fd, watch] : watches) {
    if (watch->pooled == Pooled::No) continue;
    const auto at = watch->pooled == Pooled::Ended ? now : watch->idle_since + *age + kSweepMargin;
    if (at <= now) due = true;
    else if (!next || at < *next) next = at;
  }
  if (due) {
    if (now >= last_sweep + kPruneGap) {
      start_sweep(now);
      return;
    }
    const auto allowed = last_sweep + kPruneGap + kSweepMargin;
    if (!next || allowed < *next) next = allowed;
  }
  if (next) plan_sweep(*next);
}

void Client::Impl::start_sweep(std::chrono::steady_clock::time_point now) {
  last_sweep = now;
  if (CURLMcode code = curl_multi_add_handle(multi, sweeper); code != CURLM_OK) {
    log::error(kTarget, "cannot look over the connection pool: {}", curl_multi_strerror(code));
    plan_sweep(now + *age);
    return;
  }
  sweeping = true;
}

void Client::Impl::sweep_finished() {
  curl_multi_remove_handle(multi, sweeper);
  sweeping = false;
  // An ended one still here was not looked at (curl looks at most once a
  // second, whoever asks): it stays due.
  sweep_if_due();
}

}  // namespace tarnwick::http
