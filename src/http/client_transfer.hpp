// ClientTransfer: one request of a client, from its easy handle's settings
// to the answer as the consumer sees it: the head, the body pieces with
// pause and resume, the time limits, and the result. Included only by the
// client's own sources; it lives on the client's worker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "http/client_impl.hpp"

namespace tarnwick::http {

// One request: the easy handle and the answer as the consumer sees it, both
// on the client's executor.
class ClientTransfer : public std::enable_shared_from_this<ClientTransfer> {
 public:
  using error_code = client_detail::error_code;
  using WaitSignature = void(error_code);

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
  Error cancelled(Error::Kind kind) const { return client_detail::cancelled_error(kind, url_); }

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

}  // namespace tarnwick::http
