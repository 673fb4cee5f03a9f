// curl's multi-socket interface driven by Asio. A client belongs to one
// worker (an io_context run by one thread): every curl call and every touch
// of a transfer's state happens there, so nothing is locked.
#include "http/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "http/curl_error.hpp"
#include "http/header_bytes.hpp"
#include "http/limits.hpp"
#include "log/log.hpp"
#include "runtime/workers.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace tarnwick::http {

namespace {

using boost::system::error_code;
using WaitSignature = void(error_code);
using text::iequals;

constexpr std::string_view kTarget = "tarnwick::http";

// Reset easy handles kept per client for the transfers to come.
constexpr std::size_t kSpareHandles = 64;
// URLs whose check is remembered per client.
constexpr std::size_t kCheckedUrls = 8;

// The body kept for a consumer that is not pulling, before curl is paused.
constexpr std::size_t kBufferLimit = 64 * 1024;

// curl looks over its pool at most this often, however often it is asked.
constexpr auto kPruneGap = std::chrono::milliseconds(1000);
// curl counts idle time in truncated milliseconds from its own clock reading:
// a sweep comes this much after a connection's due time, so curl finds it due too.
constexpr auto kSweepMargin = std::chrono::milliseconds(5);

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Without it, name resolution would block a worker thread.
    if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS))
      TW_LOG(log::Level::Warn, kTarget, "libcurl resolves names synchronously; requests may block workers");
    return true;
  }();
  (void)done;
}

Error::Cause text_cause(std::string text, std::string debug) { return {std::move(text), std::move(debug)}; }

Error builder_error(std::optional<std::string> url, std::string text) {
  std::string debug = "Builder(" + text::debug_quoted(text) + ")";
  return Error(Error::Kind::Builder, std::move(url), {text_cause(std::move(text), std::move(debug))});
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

Error cancelled_error(Error::Kind kind, const std::string& url) {
  return Error(kind, url, {text_cause("operation was cancelled", "Cancelled")});
}

long whole_seconds_up(std::chrono::milliseconds ms) {
  return static_cast<long>((ms.count() + 999) / 1000);
}

// The idle time, in whole seconds, from which a pooled connection is closed.
// curl closes one idle for more whole seconds than its age setting.
std::chrono::seconds idle_age(std::chrono::milliseconds limit) {
  return std::chrono::seconds(std::max(1L, whole_seconds_up(limit)));
}

long curl_max_age(std::chrono::seconds age) { return static_cast<long>(age.count()) - 1; }

// The sweep's transfer never connects: it only makes curl look over its pool.
curl_socket_t no_socket(void*, curlsocktype, curl_sockaddr*) { return CURL_SOCKET_BAD; }

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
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

  Impl(asio::io_context::executor_type ex, ClientSettings s)
      : executor(std::move(ex)), timer(executor), settings(s), sweep_alarm(executor) {}

  ~Impl() {
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes pooled connections through on_close
    watches.clear();
    for (CURL* easy : spare) curl_easy_cleanup(easy);
    if (sweeper != nullptr) curl_easy_cleanup(sweeper);
    if (ended_socket >= 0) ::close(ended_socket);
  }

  bool here() const { return executor.running_in_this_thread(); }

  asio::io_context::executor_type executor;
  // curl's one deadline. The timer is armed for `timer.at` and left alone
  // when the deadline moves later or goes away: it then fires early and is
  // armed again for what is left, or does nothing. Arming costs a system
  // call; most requests move the deadline a few times and never reach it.
  Alarm timer;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool timeout_posted = false;         // a "time out now" already queued
  ClientSettings settings;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<CURL*, std::shared_ptr<ClientTransfer>> active;
  // Finished easy handles, reset, for the next transfers: a new one costs a
  // dozen allocations and its buffers.
  std::vector<CURL*> spare;
  // URLs checked before and what was wrong with each (empty when usable):
  // a client posts to a few URLs again and again.
  std::vector<std::pair<std::string, std::string>> checked_urls;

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

  // The headers last posted and their curl form, shared by the transfers
  // that send them: most requests carry the same few headers.
  Headers last_headers;
  std::shared_ptr<curl_slist> last_header_list;
  std::expected<std::shared_ptr<curl_slist>, Error> header_list(const Headers& headers, const std::string& url);

  CURL* take_handle();
  void give_back(CURL* easy);
  // Empty when the URL is one to post to; else the reason it is not.
  const std::string& url_fault(const std::string& url);

  static int on_socket(CURL*, curl_socket_t fd, int what, void* userp, void*);
  static int on_timer(CURLM*, long timeout_ms, void* userp);
  static int on_close(void* clientp, curl_socket_t fd);
  static int on_socket_open(void* clientp, curl_socket_t fd, curlsocktype purpose);

  void act(curl_socket_t fd, int select);
  // Arms `which` for `when`, to call `fire` then.
  void set(Alarm Impl::*which, std::chrono::steady_clock::time_point when, void (Impl::*fire)());
  void on_deadline();
  // With nothing in flight and no deadline, the timer's wait must not keep
  // the worker's loop running; cancelling costs no system call.
  void settle();
  void socket_action(curl_socket_t fd, int select);
  void forget(curl_socket_t fd);
  void arm(curl_socket_t fd);
  void wait_for(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select);
  void on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select, error_code ec);
  void process_done();

  bool prepare_sweeper();
  // curl no longer watches a pooled connection's socket for `easy`.
  void released(CURL* easy, curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  // A paused transfer on `fd` ended early.
  void left_paused(curl_socket_t fd);
  void went_idle(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  // curl would take a readable pooled connection that has bytes waiting for
  // the next request's answer: it is closed here, and curl is made to look.
  void end_pooled(curl_socket_t fd, Watch& watch);
  void plan_sweep(std::chrono::steady_clock::time_point when);
  // Sweeps now if a pooled connection is due, else plans the next look.
  void review();
  void sweep(std::chrono::steady_clock::time_point now);
  void swept();
};

// One request: the easy handle and the answer as the consumer sees it, both
// on the client's executor.
class ClientTransfer : public std::enable_shared_from_this<ClientTransfer> {
 public:
  enum class Phase { Head, Body };

  ClientTransfer(std::shared_ptr<Client::Impl> impl, std::string url, std::string body, TimeLimit limit)
      : impl_(std::move(impl)), url_(std::move(url)), body_(std::move(body)), limit_(limit) {
    error_buffer_[0] = '\0';
  }

  ~ClientTransfer() {
    if (easy_ != nullptr) impl_->give_back(easy_);
  }

  std::expected<void, Error> prepare(const Headers& headers);
  void start();
  // From any thread.
  void abort();

  // Completes at the phase's next news: the head (or the end) for Head, a
  // body piece (or the end) for Body. Cancellable. Called only when there is
  // none yet, so the completion always comes later, from the reactor.
  template <class Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, WaitSignature>(
        [self = shared_from_this()](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<ClientTransfer>(self)](asio::cancellation_type) {
              if (auto t = weak.lock()) t->wake(asio::error::operation_aborted);
            });
          }
          // Keeps the waiter's context running until it is woken.
          auto work = asio::prefer(asio::get_associated_executor(handler, self->impl_->executor),
                                   asio::execution::outstanding_work.tracked);
          self->waiter_ = [h = std::move(handler), work](error_code ec) mutable {
            // Never inside a curl callback: the consumer may call curl again.
            asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          };
        },
        token);
  }

  asio::awaitable<std::expected<std::optional<std::string>, Error>> next_chunk();
  asio::awaitable<std::expected<void, Error>> wait_head();
  // False when the waiting coroutine was cancelled; the transfer is aborted then.
  asio::awaitable<bool> await_news(Phase phase);

  std::uint16_t status() const { return status_; }
  const Headers& headers() const { return headers_; }
  const std::string& url() const { return url_; }
  std::uint64_t pause_count() const { return pauses_; }
  Client::Impl& impl() const { return *impl_; }
  Error cancelled(Error::Kind kind) const {
    return cancelled_error(kind, url_);
  }

 private:
  friend struct Client::Impl;

  static size_t on_header(char* data, size_t size, size_t count, void* userp);
  // The transfer failed on an informational head that no final one followed.
  Error informational_error() const;
  static size_t on_write(char* data, size_t size, size_t count, void* userp);

  bool ready(Phase phase) const {
    if (done_) return true;
    return phase == Phase::Head ? head_ : !buffer_.empty();
  }
  void notify() { wake(error_code{}); }
  void wake(error_code ec) {
    if (!waiter_) return;
    auto waiter = std::exchange(waiter_, nullptr);
    waiter(ec);
  }
  // Ends the transfer from our side (abort, gap limit, a failed curl call).
  void end_early(Error error);

  Error error_for(CURLcode code, const char* message);
  void arm_gap(std::chrono::steady_clock::duration wait);
  void on_gap_timer();
  std::chrono::steady_clock::duration gap_limit() const;
  void stop_gap_timer() {
    if (gap_timer_) gap_timer_->cancel();
  }
  // False to end the transfer: the head is one that cannot be answered.
  bool header_line(std::string_view line);
  size_t body_piece(const char* data, size_t size);
  void finish(CURLcode code);
  void detach();
  void unpause();
  class PostedAbort;
  void abort_here();

  std::shared_ptr<Client::Impl> impl_;
  std::string url_;
  std::string body_;
  TimeLimit limit_;
  std::optional<asio::steady_timer> gap_timer_;
  std::chrono::steady_clock::time_point last_news_;  // the head or a body piece
  CURL* easy_ = nullptr;
  std::shared_ptr<curl_slist> header_list_;  // read by curl until the transfer ends
  char error_buffer_[CURL_ERROR_SIZE];
  bool in_head_ = false;
  std::uint16_t head_status_ = 0;
  Headers head_headers_;
  // The last informational status, while no final head has come.
  std::uint16_t informational_ = 0;

  // Set once before head_ turns true, read-only afterwards.
  std::uint16_t status_ = 0;
  Headers headers_;

  bool head_ = false;
  bool done_ = false;
  bool paused_ = false;
  // The socket curl stopped watching when this transfer paused.
  curl_socket_t held_ = CURL_SOCKET_BAD;
  std::string buffer_;
  std::optional<Error> error_;
  std::move_only_function<void(error_code)> waiter_;
  std::uint64_t pauses_ = 0;
};

// ---- Impl: curl's callbacks and the reactor ----

int Client::Impl::on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
  auto* self = static_cast<Impl*>(userp);
  if (what == CURL_POLL_REMOVE) {
    auto it = self->watches.find(fd);
    if (it != self->watches.end() && it->second->kept) {
      // Waits still pending complete into nothing: none is wanted now.
      it->second->want = 0;
      if (self->age) self->released(easy, fd, it->second);
      return 0;
    }
    // Another socket (a resolver's, say) that curl closes on its own.
    self->forget(fd);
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
  self->arm(fd);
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
        impl->act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  const auto when = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  self->deadline = when;
  if (!self->timer.waiting || when < self->timer.at) self->set(&Impl::timer, when, &Impl::on_deadline);
  return 0;
}

void Client::Impl::set(Alarm Impl::*which, std::chrono::steady_clock::time_point when, void (Impl::*fire)()) {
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

void Client::Impl::on_deadline() {
  if (!deadline) return;
  if (std::chrono::steady_clock::now() < *deadline) {
    set(&Impl::timer, *deadline, &Impl::on_deadline);
    return;
  }
  deadline.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
}

int Client::Impl::on_socket_open(void* clientp, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  auto* self = static_cast<Impl*>(clientp);
  // A watch left under this number belonged to a socket closed without us.
  self->forget(fd);
  auto watch = std::make_shared<Watch>(self->executor);
  watch->kept = true;
  self->watches.emplace(fd, std::move(watch));
  return CURL_SOCKOPT_OK;
}

int Client::Impl::on_close(void* clientp, curl_socket_t fd) {
  // Forget the descriptor before the number can be reused.
  static_cast<Impl*>(clientp)->forget(fd);
  return ::close(fd);
}

// Pending waits still hold the watch; the descriptor must leave the reactor
// now, or the same socket could not be watched again.
void Client::Impl::forget(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  if (it->second->descriptor.is_open()) it->second->descriptor.release();
  watches.erase(it);
}

void Client::Impl::act(curl_socket_t fd, int select) {
  socket_action(fd, select);
  process_done();
}

void Client::Impl::settle() {
  if (!active.empty() || sweeping || deadline || !timer.waiting) return;
  timer.cancel();
}

void Client::Impl::socket_action(curl_socket_t fd, int select) {
  int running = 0;
  // Only a fault of the pool itself fails here; its transfers end at their time limits.
  if (CURLMcode code = curl_multi_socket_action(multi, fd, select, &running); code != CURLM_OK)
    log::error(kTarget, "connection pool failed on socket {}: {}", fd, curl_multi_strerror(code));
}

void Client::Impl::on_ready(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select, error_code ec) {
  if (select == CURL_CSELECT_IN) watch->reading = false;
  else watch->writing = false;
  if (ec == asio::error::operation_aborted) return;
  auto it = watches.find(fd);
  if (it == watches.end() || it->second != watch) return;
  if (!(watch->want & (select == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT))) {
    // Pooled and readable: curl is to look at it. Not watched again until
    // the next transfer, so data curl leaves unread costs no busy loop.
    if (watch->pooled == Pooled::Idle && select == CURL_CSELECT_IN) end_pooled(fd, *watch);
    // Else a wait from an earlier transfer on this connection: its news is for nobody.
    return;
  }
  if (ec) select |= CURL_CSELECT_ERR;
  act(fd, select);
  arm(fd);
}

// The reactor reports edges only, and curl may leave a socket ready without
// draining it. No readiness is lost all the same: each new wait re-registers
// the descriptor (EPOLL_CTL_MOD), which reports what is ready at once, and a
// wait that is pending sees every later edge.
void Client::Impl::arm(curl_socket_t fd) {
  auto it = watches.find(fd);
  if (it == watches.end()) return;
  const std::shared_ptr<Watch>& watch = it->second;
  if ((watch->want & CURL_POLL_IN) && !watch->reading) wait_for(fd, watch, CURL_CSELECT_IN);
  if ((watch->want & CURL_POLL_OUT) && !watch->writing) wait_for(fd, watch, CURL_CSELECT_OUT);
}

void Client::Impl::wait_for(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int select) {
  const bool in = select == CURL_CSELECT_IN;
  (in ? watch->reading : watch->writing) = true;
  watch->descriptor.async_wait(
      in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      [weak = weak_from_this(), fd, watch, select](error_code ec) {
        if (auto impl = weak.lock()) impl->on_ready(fd, watch, select, ec);
      });
}

std::expected<std::shared_ptr<curl_slist>, Error> Client::Impl::header_list(const Headers& headers,
                                                                            const std::string& url) {
  const auto same = [](const Header& a, const Header& b) { return a.name == b.name && a.value == b.value; };
  if (last_header_list && std::ranges::equal(headers.list(), last_headers.list(), same)) return last_header_list;
  // curl adds these on its own unless told otherwise; send only what was given.
  bool has_accept = false;
  bool has_content_type = false;
  curl_slist* list = nullptr;
  for (const Header& h : headers) {
    if (!is_visible_name(h.name) || !is_unbroken_value(h.value)) {
      curl_slist_free_all(list);
      return std::unexpected(builder_error(url, "invalid header " + text::debug_quoted(h.name)));
    }
    // The body given here is what goes out, so its framing is ours to state.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
    has_accept |= iequals(h.name, "accept");
    has_content_type |= iequals(h.name, "content-type");
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  if (list == nullptr) return std::unexpected(builder_error(url, "out of memory"));
  last_header_list = std::shared_ptr<curl_slist>(list, [](curl_slist* l) { curl_slist_free_all(l); });
  last_headers = headers;
  return last_header_list;
}

CURL* Client::Impl::take_handle() {
  if (spare.empty()) return curl_easy_init();
  CURL* easy = spare.back();
  spare.pop_back();
  return easy;
}

void Client::Impl::give_back(CURL* easy) {
  // A system error stays with the handle past a reset and would show up in
  // a later transfer's failure: such a handle is not used again.
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 || spare.size() >= kSpareHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  // Every setting back to its default; the next transfer sets its own.
  curl_easy_reset(easy);
  spare.push_back(easy);
}

const std::string& Client::Impl::url_fault(const std::string& url) {
  for (const auto& [checked, fault] : checked_urls)
    if (checked == url) return fault;
  std::string fault;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    static const std::string out_of_memory = "out of memory";
    return out_of_memory;  // not kept: the next try may do better
  }
  CURLUcode url_code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (url_code == CURLUE_OK) url_code = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (url_code != CURLUE_OK) fault = curl_url_strerror(url_code);
  else if (scheme_text != "http" && scheme_text != "https") fault = "URL scheme is not http or https";
  if (checked_urls.size() >= kCheckedUrls) checked_urls.erase(checked_urls.begin());
  checked_urls.emplace_back(url, std::move(fault));
  return checked_urls.back().second;
}

void Client::Impl::process_done() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    if (easy == sweeper) {
      swept();
      continue;
    }
    CURLcode code = message->data.result;
    auto it = active.find(easy);
    if (it == active.end()) continue;
    std::shared_ptr<ClientTransfer> transfer = std::move(it->second);
    active.erase(it);
    transfer->finish(code);
  }
  settle();
}

// ---- Impl: the sweep of idle pooled connections ----

bool Client::Impl::prepare_sweeper() {
  sweeper = curl_easy_init();
  if (sweeper == nullptr) return false;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(sweeper, option, value);
  };
  // A numeric address needs no resolver; the socket is refused, so nothing is sent.
  set(CURLOPT_URL, "http://127.0.0.1:9/");
  set(CURLOPT_PROTOCOLS_STR, "http");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &no_socket);
  // The age curl checks each pooled connection against is the looking transfer's.
  set(CURLOPT_MAXAGE_CONN, curl_max_age(*age));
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
void Client::Impl::released(CURL* easy, curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  if (auto it = active.find(easy); it != active.end() && it->second->paused_) {
    it->second->held_ = fd;
    return;
  }
  went_idle(fd, watch);
}

void Client::Impl::left_paused(curl_socket_t fd) {
  auto it = watches.find(fd);
  // Closed with the transfer, or taken up by another since.
  if (!age || it == watches.end() || !it->second->kept || it->second->want != 0 || it->second->pooled != Pooled::No)
    return;
  went_idle(fd, it->second);
}

void Client::Impl::went_idle(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  watch->pooled = Pooled::Idle;
  watch->idle_since = std::chrono::steady_clock::now();
  // Sees the peer's close while pooled. The next transfer's read wait, if
  // one comes first, is this one: no extra system call per request.
  if (watch->descriptor.is_open() && !watch->reading) wait_for(fd, watch, CURL_CSELECT_IN);
  plan_sweep(watch->idle_since + *age + kSweepMargin);
}

void Client::Impl::end_pooled(curl_socket_t fd, Watch& watch) {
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
  if (now >= last_sweep + kPruneGap) sweep(now);
  else plan_sweep(last_sweep + kPruneGap + kSweepMargin);
}

void Client::Impl::plan_sweep(std::chrono::steady_clock::time_point when) {
  if (!sweep_alarm.waiting || when < sweep_alarm.at) set(&Impl::sweep_alarm, when, &Impl::review);
}

void Client::Impl::review() {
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
      sweep(now);
      return;
    }
    const auto allowed = last_sweep + kPruneGap + kSweepMargin;
    if (!next || allowed < *next) next = allowed;
  }
  if (next) plan_sweep(*next);
}

void Client::Impl::sweep(std::chrono::steady_clock::time_point now) {
  last_sweep = now;
  if (CURLMcode code = curl_multi_add_handle(multi, sweeper); code != CURLM_OK) {
    log::error(kTarget, "cannot look over the connection pool: {}", curl_multi_strerror(code));
    plan_sweep(now + *age);
    return;
  }
  sweeping = true;
}

void Client::Impl::swept() {
  curl_multi_remove_handle(multi, sweeper);
  sweeping = false;
  // An ended one still here was not looked at (curl looks at most once a
  // second, whoever asks): it stays due.
  review();
}

// ---- ClientTransfer ----

std::expected<void, Error> ClientTransfer::prepare(const Headers& headers) {
  if (const std::string& fault = impl_->url_fault(url_); !fault.empty())
    return std::unexpected(builder_error(url_, fault));

  auto list = impl_->header_list(headers, url_);
  if (!list) return std::unexpected(std::move(list.error()));
  header_list_ = std::move(*list);

  const ClientSettings& s = impl_->settings;
  // curl would read a zero limit as none at all; a budget of nothing is spent
  // before the connection stands.
  if (s.timeout && s.timeout->count() == 0)
    return std::unexpected(Error(Error::Kind::Request, url_, {curl::curl_cause(CURLE_OPERATION_TIMEDOUT, nullptr)},
                                 true, true));

  easy_ = impl_->take_handle();
  if (easy_ == nullptr) return std::unexpected(builder_error(url_, "cannot create a transfer"));
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set(CURLOPT_URL, url_.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, body_.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set(CURLOPT_HTTPHEADER, header_list_.get());
  set(CURLOPT_ERRORBUFFER, error_buffer_);
  set(CURLOPT_HEADERFUNCTION, &ClientTransfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &ClientTransfer::on_write);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(impl_.get()));
  set(CURLOPT_SOCKOPTFUNCTION, &Client::Impl::on_socket_open);
  set(CURLOPT_SOCKOPTDATA, static_cast<void*>(impl_.get()));
  if (s.connect_timeout) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  if (s.timeout && limit_ == TimeLimit::Whole) set(CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
  if (impl_->age) set(CURLOPT_MAXAGE_CONN, curl_max_age(*impl_->age));
  if (s.tcp_keepalive) {
    long seconds = std::max(1L, whole_seconds_up(*s.tcp_keepalive));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, seconds);
    set(CURLOPT_TCP_KEEPINTVL, seconds);
  }
  if (code != CURLE_OK) return std::unexpected(builder_error(url_, curl_easy_strerror(code)));
  return {};
}

void ClientTransfer::start() {
  Client::Impl& impl = *impl_;
  if (CURLMcode code = curl_multi_add_handle(impl.multi, easy_); code != CURLM_OK) {
    done_ = true;
    std::string text = curl_multi_strerror(code);
    error_ = Error(Error::Kind::Request, url_, {text_cause(text, "CurlMulti(" + text::debug_quoted(text) + ")")});
    return;
  }
  impl.active.emplace(easy_, shared_from_this());
  if (limit_ == TimeLimit::Gaps && impl.settings.timeout) {
    last_news_ = std::chrono::steady_clock::now();
    gap_timer_.emplace(impl.executor);
    arm_gap(gap_limit());
  }
}

std::chrono::steady_clock::duration ClientTransfer::gap_limit() const {
  // Beyond this the clock's nanoseconds would overflow; it means no limit in practice.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24 * 365 * 100));
  return std::min(*impl_->settings.timeout, longest);
}

void ClientTransfer::arm_gap(std::chrono::steady_clock::duration wait) {
  gap_timer_->expires_after(wait);
  gap_timer_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_gap_timer();
  });
}

// One timer per transfer, re-armed only when it fires: a piece just moves
// last_news_, so a fast stream costs no timer call per piece.
void ClientTransfer::on_gap_timer() {
  if (easy_ == nullptr) return;
  const auto limit = gap_limit();
  const auto now = std::chrono::steady_clock::now();
  if (paused_) last_news_ = now;  // waiting on our consumer, not on the peer
  if (now - last_news_ < limit) {
    arm_gap(last_news_ + limit - now);
    return;
  }
  const std::string text = fmt::format("Operation timed out after {} milliseconds without data",
                                       std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  end_early(error_for(CURLE_OPERATION_TIMEDOUT, text.c_str()));
}

void ClientTransfer::end_early(Error error) {
  stop_gap_timer();
  if (easy_ != nullptr) {
    impl_->active.erase(easy_);
    detach();
    if (paused_ && held_ != CURL_SOCKET_BAD) impl_->left_paused(held_);
    impl_->settle();
  }
  if (!done_) {
    done_ = true;
    error_ = std::move(error);
  }
  notify();
}

// An abort posted to the client's executor. One that never runs (the worker
// was shut down first) ends the transfer when it is dropped: the pool holds
// the transfer and the transfer its pool, so neither would be freed.
class ClientTransfer::PostedAbort {
 public:
  explicit PostedAbort(std::shared_ptr<ClientTransfer> transfer) : transfer_(std::move(transfer)) {}
  PostedAbort(PostedAbort&&) noexcept = default;
  PostedAbort& operator=(PostedAbort&&) = delete;
  ~PostedAbort() {
    if (transfer_) transfer_->abort_here();
  }
  void operator()() { std::exchange(transfer_, nullptr)->abort_here(); }

 private:
  std::shared_ptr<ClientTransfer> transfer_;
};

void ClientTransfer::abort() {
  if (impl_->here()) {
    abort_here();
    return;
  }
  asio::post(impl_->executor, PostedAbort(shared_from_this()));
}

void ClientTransfer::abort_here() {
  if (easy_ == nullptr && done_) return;
  end_early(cancelled(head_ ? Error::Kind::Body : Error::Kind::Request));
}

void ClientTransfer::detach() {
  if (CURLMcode code = curl_multi_remove_handle(impl_->multi, easy_); code != CURLM_OK) {
    log::error(kTarget, "cannot take a transfer out of the pool: {}", curl_multi_strerror(code));
    curl_easy_cleanup(easy_);  // not one to use again
  } else {
    impl_->give_back(easy_);
  }
  easy_ = nullptr;
}

size_t ClientTransfer::on_header(char* data, size_t size, size_t count, void* userp) {
  return static_cast<ClientTransfer*>(userp)->header_line(std::string_view(data, size * count)) ? size * count : 0;
}

bool ClientTransfer::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    head_headers_ = {};
    head_status_ = 0;
    in_head_ = true;
    std::size_t space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), head_status_);
    }
    return true;
  }
  if (!in_head_) return true;  // trailers
  std::string_view content = trim(line);
  if (content.empty()) {
    in_head_ = false;
    if (head_status_ >= 100 && head_status_ < 200) {
      informational_ = head_status_;
      // curl takes a 101 for the last head, though nothing was upgraded:
      // there is no answer to read after it. Any other is an interim head.
      return head_status_ != 101;
    }
    informational_ = 0;
    status_ = head_status_;
    headers_ = std::move(head_headers_);
    head_ = true;
    last_news_ = std::chrono::steady_clock::now();
    notify();
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head_headers_.empty()) {
    // An obsolete folded line continues the previous value.
    std::string name = head_headers_.list().back().name;
    std::string value = std::string(head_headers_.list().back().value) + " " + std::string(content);
    head_headers_.remove(name);
    head_headers_.append(std::move(name), std::move(value));
    return true;
  }
  std::size_t colon = content.find(':');
  if (colon == std::string_view::npos) return true;
  head_headers_.append(std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  return true;
}

Error ClientTransfer::informational_error() const {
  return Error(Error::Kind::Body, url_,
               {text_cause(fmt::format("informational status {} as the final answer", informational_),
                           fmt::format("Informational({})", informational_))});
}

size_t ClientTransfer::on_write(char* data, size_t size, size_t count, void* userp) {
  return static_cast<ClientTransfer*>(userp)->body_piece(data, size * count);
}

size_t ClientTransfer::body_piece(const char* data, size_t size) {
  if (buffer_.size() >= kBufferLimit) {
    paused_ = true;
    ++pauses_;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!head_) {
    status_ = head_status_;
    headers_ = std::move(head_headers_);
    head_ = true;
  }
  buffer_.append(data, size);
  last_news_ = std::chrono::steady_clock::now();
  notify();
  return size;
}

// Called by the consumer, never from inside a curl callback.
void ClientTransfer::unpause() {
  if (easy_ == nullptr || !paused_) return;
  paused_ = false;
  held_ = CURL_SOCKET_BAD;  // curl watches the socket again from here
  last_news_ = std::chrono::steady_clock::now();
  if (CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT); code != CURLE_OK) {
    end_early(error_for(code, curl_easy_strerror(code)));
    return;
  }
  impl_->process_done();
}

Error ClientTransfer::error_for(CURLcode code, const char* message) {
  long os_errno = 0;
  curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
  long connects = 0;
  curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &connects);
  curl_off_t connect_time = 0;
  curl_off_t tls_time = 0;
  curl_off_t pretransfer_time = 0;
  curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connect_time);
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &tls_time);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_time);
  bool tls = url_.starts_with("https") || url_.starts_with("HTTPS");
  // No connect counted: either a pooled connection was reused, and the
  // request got as far as being sent, or the connect never completed.
  bool connected = connects == 0 ? pretransfer_time > 0 : (tls ? tls_time > 0 : connect_time > 0);
  curl::Classification c = curl::classify(code, head_, connected);
  std::vector<Error::Cause> causes{curl::curl_cause(code, message)};
  if (os_errno != 0) causes.push_back(curl::os_cause(os_errno));
  return Error(c.kind, url_, std::move(causes), c.connect, c.timeout);
}

void ClientTransfer::finish(CURLcode code) {
  stop_gap_timer();
  std::optional<Error> error;
  // Ended by the header callback, or by the peer, after an informational
  // head: no answer can be read.
  const bool informational_end = !head_ && informational_ != 0 && (code == CURLE_WRITE_ERROR || code == CURLE_GOT_NOTHING);
  if (informational_end) error.emplace(informational_error());
  else if (code != CURLE_OK) error.emplace(error_for(code, error_buffer_));
  long response_code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &response_code);
  detach();
  if (!head_ && !error) {
    status_ = static_cast<std::uint16_t>(response_code);
    headers_ = std::move(head_headers_);
    head_ = true;
  }
  done_ = true;
  error_ = std::move(error);
  notify();
}

asio::awaitable<bool> ClientTransfer::await_news(Phase phase) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // A cancellation that came while no wait was pending counts as well.
  if (state.cancelled() == asio::cancellation_type::none) {
    if (ready(phase)) co_return true;
    auto [ec] = co_await wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && state.cancelled() == asio::cancellation_type::none) co_return true;
  }
  abort();
  co_return false;
}

// (g++ 12 miscompiles some co_await forms inside conditions: kept to plain statements.)
asio::awaitable<std::expected<void, Error>> ClientTransfer::wait_head() {
  const bool news = co_await await_news(Phase::Head);
  if (!news) co_return std::unexpected(cancelled(Error::Kind::Request));
  if (head_) co_return std::expected<void, Error>{};
  if (error_) co_return std::unexpected(*error_);
  co_return std::unexpected(cancelled(Error::Kind::Request));
}

asio::awaitable<std::expected<std::optional<std::string>, Error>> ClientTransfer::next_chunk() {
  for (;;) {
    const bool news = co_await await_news(Phase::Body);
    if (!news) co_return std::unexpected(cancelled(Error::Kind::Body));
    if (!buffer_.empty()) {
      std::string piece = std::move(buffer_);
      buffer_ = {};
      unpause();
      co_return std::optional<std::string>(std::move(piece));
    }
    if (done_) {
      if (error_) co_return std::unexpected(*error_);
      co_return std::optional<std::string>{};
    }
  }
}

// ---- ClientResponse ----

ClientResponse::ClientResponse(std::shared_ptr<ClientTransfer> transfer) : transfer_(std::move(transfer)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (transfer_) transfer_->abort();
}

std::uint16_t ClientResponse::status() const { return transfer_->status(); }
const Headers& ClientResponse::headers() const { return transfer_->headers(); }
const std::string& ClientResponse::url() const { return transfer_->url(); }
std::uint64_t ClientResponse::pause_count() const { return transfer_ ? transfer_->pause_count() : 0; }

namespace {

asio::awaitable<std::expected<std::optional<std::string>, Error>> end_of_body() {
  co_return std::optional<std::string>{};
}

}  // namespace

// Not a coroutine of its own: the transfer's is awaited directly, one frame
// less for every piece of a stream.
asio::awaitable<std::expected<std::optional<std::string>, Error>> ClientResponse::chunk() {
  if (!transfer_) return end_of_body();
  assert(transfer_->impl().here());
  return transfer_->next_chunk();
}

asio::awaitable<std::expected<std::string, Error>> ClientResponse::bytes() {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    // A piece came, so there is a transfer; its settings never change.
    const std::size_t limit = transfer_->impl().settings.answer_limit;
    if ((*piece)->size() > limit - all.size()) {
      // Ends the transfer now: the peer's connection closes instead of being read to its end.
      transfer_->abort();
      co_return std::unexpected(Error(Error::Kind::Body, transfer_->url(),
                                      {text_cause(fmt::format("response body over {} bytes", limit),
                                                  fmt::format("TooLarge({})", limit))}));
    }
    all += **piece;
  }
}

// ---- Client ----

std::expected<Client, Error> Client::build(asio::io_context::executor_type executor, ClientSettings settings) {
  global_init();
  const std::optional<std::chrono::milliseconds> durations[] = {
      settings.connect_timeout, settings.pool_idle_timeout, settings.tcp_keepalive, settings.timeout};
  for (const auto& d : durations)
    if (d && d->count() < 0) return std::unexpected(builder_error(std::nullopt, "negative duration in the client settings"));

  auto impl = std::make_shared<Impl>(std::move(executor), settings);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(builder_error(std::nullopt, "cannot create a connection pool"));
  if (settings.pool_idle_timeout) {
    impl->age = idle_age(*settings.pool_idle_timeout);
    if (!impl->prepare_sweeper()) return std::unexpected(builder_error(std::nullopt, "cannot create a connection pool"));
  }
  CURLMcode code = curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(impl.get()));
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, static_cast<void*>(impl.get()));
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Idle connections stay pooled up to the server's own bound on open
  // connections: curl's default (four per transfer in flight) closes them
  // whenever fewer are in flight, and a steady load then opens new ones.
  if (code == CURLM_OK)
    code = curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(limits::max_connections));
  if (code != CURLM_OK) return std::unexpected(builder_error(std::nullopt, curl_multi_strerror(code)));
  return Client(std::move(impl));
}

asio::awaitable<std::expected<ClientResponse, Error>> Client::post(std::string url, Headers headers, std::string body,
                                                                 TimeLimit limit) const {
  assert(impl_->here());
  auto transfer = std::make_shared<ClientTransfer>(impl_, std::move(url), std::move(body), limit);
  if (auto prepared = transfer->prepare(headers); !prepared) co_return std::unexpected(std::move(prepared.error()));
  transfer->start();
  if (auto head = co_await transfer->wait_head(); !head) co_return std::unexpected(std::move(head.error()));
  co_return ClientResponse(std::move(transfer));
}

// ---- ClientSet ----

std::expected<ClientSet, Error> ClientSet::build(const runtime::Workers& workers, ClientSettings settings) {
  const auto& executors = workers.executors;
  if (executors.empty()) return std::unexpected(builder_error(std::nullopt, "no executor for the client"));
  std::vector<Client> clients;
  clients.reserve(executors.size());
  for (const auto& executor : executors) {
    auto client = Client::build(executor, settings);
    if (!client) return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  return ClientSet(std::move(clients));
}

const Client& ClientSet::local() const {
  const auto worker = runtime::current_worker();
  return worker && *worker < clients_.size() ? clients_[*worker] : clients_.front();
}

}  // namespace tarnwick::http
