// One request of a client: the easy handle's settings, the start, the gap
// limit between pieces, the head and body from curl's callbacks, pause and
// resume as the consumer pulls, an early end, and the result.
#include "http/client_transfer.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/curl_error.hpp"
#include "log/log.hpp"
#include "text/escape.hpp"

namespace tarnwick::http {

using client_detail::builder_error;
using client_detail::curl_max_age;
using client_detail::kTarget;
using client_detail::text_cause;
using client_detail::whole_seconds_up;

namespace {

// The body kept for a consumer that is not pulling, before curl is paused.
constexpr std::size_t kBufferLimit = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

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
  auto set_option = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
  };
  set_option(CURLOPT_URL, url_.c_str());
  set_option(CURLOPT_PROTOCOLS_STR, "http,https");
  set_option(CURLOPT_NOSIGNAL, 1L);
  set_option(CURLOPT_FOLLOWLOCATION, 0L);
  set_option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set_option(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set_option(CURLOPT_POST, 1L);
  set_option(CURLOPT_POSTFIELDS, body_.data());
  set_option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  set_option(CURLOPT_HTTPHEADER, header_list_.get());
  set_option(CURLOPT_ERRORBUFFER, error_buffer_);
  set_option(CURLOPT_HEADERFUNCTION, &ClientTransfer::on_header);
  set_option(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set_option(CURLOPT_WRITEFUNCTION, &ClientTransfer::on_write);
  set_option(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set_option(CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close);
  set_option(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(impl_.get()));
  set_option(CURLOPT_SOCKOPTFUNCTION, &Client::Impl::on_socket_open);
  set_option(CURLOPT_SOCKOPTDATA, static_cast<void*>(impl_.get()));
  if (s.connect_timeout) set_option(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
  if (s.timeout && limit_ == TimeLimit::Whole) set_option(CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
  if (impl_->age) set_option(CURLOPT_MAXAGE_CONN, curl_max_age(*impl_->age));
  if (s.tcp_keepalive) {
    long seconds = std::max(1L, whole_seconds_up(*s.tcp_keepalive));
    set_option(CURLOPT_TCP_KEEPALIVE, 1L);
    set_option(CURLOPT_TCP_KEEPIDLE, seconds);
    set_option(CURLOPT_TCP_KEEPINTVL, seconds);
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
    if (paused_ && held_ != CURL_SOCKET_BAD) impl_->paused_transfer_ended(held_);
    impl_->drop_needless_timer_wait();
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
  impl_->finish_done_transfers();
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

}  // namespace tarnwick::http
