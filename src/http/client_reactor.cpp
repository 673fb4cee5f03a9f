// The reactor of a client: curl's multi handle driven by the worker's
// io_context. curl says which sockets to watch for what (on_socket) and when
// to call it back (on_timer); the reactor waits for those events and hands
// them to curl, then ends the transfers curl finished. Every call happens on
// the client's worker, so nothing is locked.
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "http/client_impl.hpp"
#include "http/client_transfer.hpp"
#include "log/log.hpp"

namespace tarnwick::http {

using client_detail::kTarget;

int Client::Impl::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watches.find(fd);
    if (it != self->watches.end() && it->second->kept) {
      // Waits still pending complete into nothing: none is wanted now.
      it->second->want = 0;
      if (self->age) self->socket_released(easy, fd, it->second);
      return 0;
    }
    // Another socket (a resolver's, say) that curl closes on its own.
    self->forget_socket(fd);
    return 0;
  }
  auto& watch = self->watches[fd];
  if (!watch) watch = std::make_shared<Watch>(self->executor);
  if (!watch->descriptor.is_open()) {
    error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) {
      // Failing the callback would stop the whole pool; this transfer ends at its time limit.
      TW_LOG(log::Level::Error, kTarget, "cannot watch socket {}: {}", fd, ec.message());
      self->watches.erase(fd);
      return 0;
    }
  }
  watch->want = what;
  watch->pooled = Pooled::No;
  self->watch_socket(fd);
  return 0;
}

int Client::Impl::on_timer(CURLM*, long timeout_ms, void* userp) {
  auto* self = static_cast<Impl*>(userp);
  if (timeout_ms < 0) {
    self->deadline.reset();
    return 0;
  }
  if (timeout_ms == 0) {
    // Now: through the queue, as curl may not be called from its callback.
    self->deadline.reset();
    if (!self->timeout_posted) {
      self->timeout_posted = true;
      asio::post(self->executor, [weak = self->weak_from_this()] {
        auto impl = weak.lock();
        if (!impl) return;
        impl->timeout_posted = false;
        impl->drive_curl(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->deadline = when;
  if (!self->curl_timer.waiting || when < self->curl_timer.at) self->arm_timer(&Impl::curl_timer, when, &Impl::on_curl_deadline);
  return 0;
}

void Client::Impl::arm_timer(Alarm Impl::*which, std::chrono::steady_clock::time_point when, void (Impl::*fire)()) {
  Alarm& alarm = this->*which;
  alarm.at = when;
  alarm.waiting = true;
  const std::uint64_t generation = ++alarm.generation;
  alarm.timer.expires_at(when);
  alarm.timer.async_wait([weak = weak_from_this(), which, generation, fire](error_code ec) {
    auto impl = weak.lock();
    if (!impl) return;
    Alarm& fired = (*impl).*which;
    if (fired.generation != generation) return;
    fired.waiting = false;
    if (!ec) ((*impl).*fire)();
  });
}

void Client::Impl::on_curl_deadline() {
  if (!deadline) return;
  if (std::chrono::steady_clock::now() < *deadline) {
    arm_timer(&Impl::curl_timer, *deadline, &Impl::on_curl_deadline);
    return;
  }
  deadline.reset();
  drive_curl(CURL_SOCKET_TIMEOUT, 0);
}

int Client::Impl::on_socket_open(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* self = static_cast<Impl*>(clientp);
  // A watch left under this number belonged to a socket closed without us.
  self->forget_socket(fd);
  auto watch = std::make_shared<Watch>(self->executor);
  watch->kept = true;
  self->watches.emplace(fd, std::move(watch));
  return CURL_SOCKOPT_OK;
}

int Client::Impl::on_close(void* clientp, curl_socket_t fd) {
  // Forget the descriptor before the number can be reused.
  static_cast<Impl*>(clientp)->forget_socket(fd);
  return ::close(fd);
}

// Pending waits still hold the watch; the descriptor must leave the reactor
// now, or the same socket could not be watched again.
void Client::Impl::forget_socket(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  if (it->second->descriptor.is_open()) it->second->descriptor.release();
  watches.erase(it);
}

void Client::Impl::drive_curl(curl_socket_t fd, int select) {
  socket_action(fd, select);
  finish_done_transfers();
}

void Client::Impl::drop_needless_timer_wait() {
  if (!active.empty() || sweeping || deadline || !curl_timer.waiting) return;
  curl_timer.cancel();
}

void Client::Impl::socket_action(curl_socket_t fd, int select) {
  int running = 0;
  // Only a fault of the pool itself fails here; its transfers end at their time limits.
  if (CURLMcode code = curl_multi_socket_action(multi, fd, select, &running); code != CURLM_OK)
    log::error(kTarget, "connection pool failed on socket {}: {}", fd, curl_multi_strerror(code));
}

void Client::Impl::on_socket_event(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select, error_code ec) {
  if (select == CURL_CSELECT_IN) watch->reading = false;
  else watch->writing = false;
  if (ec == asio::error::operation_aborted) return;
  auto it = watches.find(fd);
  if (it == watches.end() || it->second != watch) return;
  if (!(watch->want & (select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) {
    // Pooled and readable: the peer closed it or spoke out of turn.
    if (watch->pooled == Pooled::Idle && select == CURL_CSELECT_IN) mark_readable(fd, *watch);
    // Else a wait from an earlier transfer on this connection: its news is for nobody.
    return;
  }
  if (ec) select |= CURL_CSELECT_ERR;
  drive_curl(fd, select);
  watch_socket(fd);
}

// The reactor reports edges only, and curl may leave a socket ready without
// draining it. No readiness is lost all the same: each new wait re-registers
// the descriptor (EPOLL_CTL_MOD), which reports what is ready at once, and a
// wait that is pending sees every later edge.
void Client::Impl::watch_socket(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  const std::shared_ptr<Watch>& watch = it->second;
  if ((watch->want & CURL_POLL_IN) && !watch->reading) wait_for_event(fd, watch, CURL_CSELECT_IN);
  if ((watch->want & CURL_POLL_OUT) && !watch->writing) wait_for_event(fd, watch, CURL_CSELECT_OUT);
}

void Client::Impl::wait_for_event(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select) {
  const bool in = select == CURL_CSELECT_IN;
  (in ? watch->reading : watch->writing) = true;
  watch->descriptor.async_wait(
      in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      [weak = weak_from_this(), fd, watch, select](error_code ec) {
        if (auto impl = weak.lock()) impl->on_socket_event(fd, watch, select, ec);
      });
}

void Client::Impl::finish_done_transfers() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    if (easy == sweeper) {
      sweep_finished();
      continue;
    }
    CURLcode code = message->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    std::shared_ptr<ClientTransfer> transfer = std::move(it->second);
    active.erase(it);
    transfer->finish(code);
  }
  drop_needless_timer_wait();
}

}  // namespace tarnwick::http
