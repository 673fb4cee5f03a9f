// Client::Impl, one client's state on its worker, and the helpers its parts
// share; included only by the client's own sources. Its functions are
// defined by part: client_reactor.cpp (the sockets and timer of curl's multi
// handle), client_pool.cpp (the idle watch and sweep of the connection
// pool), client.cpp (the handles, header lists and URL checks that
// transfers reuse).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "http/client.hpp"

namespace tarnwick::http {

namespace client_detail {

using boost::system::error_code;

inline constexpr std::string_view kTarget = "tarnwick::http";

Error::Cause text_cause(std::string text, std::string debug);
Error builder_error(std::optional<std::string> url, std::string text);
Error cancelled_error(Error::Kind kind, const std::string& url);

inline long whole_seconds_up(std::chrono::milliseconds ms) { return static_cast<long>((ms.count() + 999) / 1000); }

// The setting by which curl closes a connection idle for `age` whole seconds:
// it closes one idle for more whole seconds than the setting.
inline long curl_max_age(std::chrono::seconds age) { return static_cast<long>(age.count()) - 1; }

}  // namespace client_detail

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  using error_code = client_detail::error_code;

  // A timer armed for one moment at a time. Arming again supersedes the
  // wait; the generation tells a superseded wait's firing apart.
  struct Alarm {
    explicit Alarm(const asio::io_context::executor_type& executor) : timer(executor) {}
    void cancel() {
      waiting = false;
      ++generation;
      timer.cancel();
    }
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point at;
    bool waiting = false;
    std::uint64_t generation = 0;
  };

  // Where a kept connection stands between transfers.
  enum class Pooled : std::uint8_t {
    No,     // carrying a transfer, or not pooled yet
    Idle,   // pooled and quiet since `idle_since`
    Ended,  // turned readable while pooled: the peer closed it or sent what no
            // request asked for. Its connection is closed; until curl closes
            // the descriptor, the number holds a socket that reads only its end.
  };

  struct Watch {
    explicit Watch(const asio::io_context::executor_type& executor) : descriptor(executor) {}
    ~Watch() {
      // curl owns the descriptor; only forget it.
      if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits; none between transfers
    bool reading = false;
    bool writing = false;
    // A connection's socket, which curl closes through on_close: it stays
    // with the reactor between transfers instead of leaving and coming back.
    bool kept = false;
    Pooled pooled = Pooled::No;
    std::chrono::steady_clock::time_point idle_since;  // while Idle
  };

  Impl(asio::io_context::executor_type ex, ClientSettings s);
  ~Impl();

  bool here() const { return executor.running_in_this_thread(); }

  asio::io_context::executor_type executor;
  ClientSettings settings;
  CURLM* multi = nullptr;

  // ---- the reactor (client_reactor.cpp) ----

  // curl's one deadline. The timer is armed for `curl_timer.at` and left
  // alone when the deadline moves later or goes away: it then fires early
  // and is armed again for what is left, or does nothing. Arming costs a
  // system call; most requests move the deadline a few times and never reach it.
  Alarm curl_timer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timeout_posted = false;  // a "time out now" already queued
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<ClientTransfer>> active;

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int on_close(void* clientp, curl_socket_t fd);
  static int on_socket_open(void* clientp, curl_socket_t fd, curlsocktype purpose);

  // Lets curl act on `fd`'s readiness (or on its deadline), then ends the
  // transfers it finished.
  void drive_curl(curl_socket_t fd, int select);
  // Arms `which` for `when`, to call `fire` then.
  void arm_timer(Alarm Impl::*which, std::chrono::steady_clock::time_point when, void (Impl::*fire)());
  void on_curl_deadline();
  // With nothing in flight and no deadline, the timer's wait must not keep
  // the worker's loop running; cancelling costs no system call.
  void drop_needless_timer_wait();
  void socket_action(curl_socket_t fd, int select);
  void forget_socket(curl_socket_t fd);
  // Waits for what curl wants of `fd` and is not yet waited for.
  void watch_socket(curl_socket_t fd);
  void wait_for_event(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select);
  void on_socket_event(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select, error_code ec);
  void finish_done_transfers();

  // ---- the pool's idle watch and sweep (client_pool.cpp) ----

  // curl closes idle and dead pooled connections only when a transfer looks
  // for a connection. With an idle limit, a sweep makes it look when no
  // transfer comes: a transfer of its own that never connects, run when a
  // pooled connection is due or turned readable. The timer waits only while
  // connections are pooled; it is armed when one goes idle and none is
  // waiting, so a steady load arms it once per sweep, not per request.
  std::optional<std::chrono::seconds> age;  // set with an idle limit
  Alarm sweep_alarm;
  CURL* sweeper = nullptr;
  bool sweeping = false;
  std::chrono::steady_clock::time_point last_sweep;
  // A socket whose peer is gone: copied over an ended connection's
  // descriptor, it shows curl a connection that the peer closed.
  int ended_socket = -1;

  bool prepare_sweeper();
  // curl no longer watches a pooled connection's socket for `easy`.
  void socket_released(CURL* easy, curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  // A paused transfer on `fd` ended early.
  void paused_transfer_ended(curl_socket_t fd);
  void mark_idle(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  // curl would take a readable pooled connection that has bytes waiting for
  // the next request's answer: it is closed here, and curl is made to look.
  void mark_readable(curl_socket_t fd, Watch& watch);
  void plan_sweep(std::chrono::steady_clock::time_point when);
  // Sweeps now if a pooled connection is due, else plans the next look.
  void sweep_if_due();
  void start_sweep(std::chrono::steady_clock::time_point now);
  void sweep_finished();

  // ---- what transfers reuse (client.cpp) ----

  // Finished easy handles, reset, for the next transfers: a new one costs a
  // dozen allocations and its buffers.
  std::vector<CURL*> spare;
  // URLs checked before and what was wrong with each (empty when usable):
  // a client posts to a few URLs again and again.
  std::vector<std::pair<std::string, std::string>> checked_urls;
  // The headers last posted and their curl form, shared by the transfers
  // that send them: most requests carry the same few headers.
  Headers last_headers;
  std::shared_ptr<curl_slist> last_header_list;

  std::expected<std::shared_ptr<curl_slist>, Error> header_list(const Headers& headers, const std::string& url);
  CURL* take_handle();
  void give_back(CURL* easy);
  // Empty when the URL is one to post to; else the reason it is not.
  const std::string& url_fault(const std::string& url);
};

}  // namespace tarnwick::http
