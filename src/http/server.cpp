#include "http/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "http/connection_spread.hpp"
#include "http/header_bytes.hpp"
#include "http/server_detail.hpp"
#include "log/log.hpp"

namespace tarnwick::http {

namespace {

constexpr std::string_view h2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Errors that concern one incoming connection only (accept(2) lists them as
// "treat like EAGAIN"); the listener itself is fine.
bool connection_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// The listener is gone or its wait was cancelled: nothing more to accept.
bool fatal_accept_error(const boost::system::error_code& ec, const asio::ip::tcp::acceptor& acceptor) {
  return !acceptor.is_open() || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::invalid_argument;
}

// Holds one place of the listener's connection count, and of its worker's.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> count, std::shared_ptr<ConnectionSpread> spread,
                 std::size_t worker)
      : count_(std::move(count)), spread_(std::move(spread)), worker_(worker) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    if (spread_) spread_->release(worker_);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
  std::shared_ptr<ConnectionSpread> spread_;
  std::size_t worker_;
};

// The first bytes decide the protocol: the HTTP/2 client preface, or HTTP/1.1.
// The first byte comes within the idle deadline, the rest within the head's,
// which runs on from `first_byte` once the protocol is known.
// Each read races the deadline and waits for both to finish, so nothing
// completes into this frame once it has returned.
asio::awaitable<std::size_t> read_first_bytes(asio::ip::tcp::socket& socket, std::array<char, 4096>& first,
                                              const ServerOptions& options,
                                              std::chrono::steady_clock::time_point& first_byte) {
  std::size_t have = 0;
  asio::steady_timer timer(socket.get_executor(), options.idle_timeout);
  while (have < h2_preface.size() && h2_preface.starts_with(std::string_view(first.data(), have))) {
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_read_some(asio::buffer(first.data() + have, first.size() - have), asio::deferred),
            timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool timed_out = order[0] == 1 && !timer_ec;
    if (ec || timed_out) {
      TW_LOG(log::Level::Debug, detail::kTarget, "connection closed before a request: {}",
             timed_out ? std::string("deadline passed") : ec.message());
      co_return 0;
    }
    if (have == 0) {
      first_byte = std::chrono::steady_clock::now();
      timer.expires_at(first_byte + options.head_timeout);
    }
    have += n;
  }
  co_return have;
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const detail::ServerShared> shared,
                                       ConnectionSlot slot) {
  (void)slot;
  try {
    std::array<char, 4096> first;
    std::chrono::steady_clock::time_point first_byte;
    const std::size_t have = co_await read_first_bytes(socket, first, shared->options, first_byte);
    if (have == 0) co_return;
    std::string_view initial(first.data(), have);
    if (initial.starts_with(h2_preface)) {
      co_await detail::serve_h2(std::move(socket), initial, std::move(shared));
    } else {
      co_await detail::serve_h1(std::move(socket), initial, first_byte, std::move(shared));
    }
  } catch (const std::exception& e) {
    TW_LOG(log::Level::Debug, detail::kTarget, "connection ended: {}", e.what());
  } catch (...) {
    TW_LOG(log::Level::Debug, detail::kTarget, "connection ended by an unknown exception");
  }
  co_return;
}

}  // namespace

std::shared_ptr<BodyBudget> BodyBudget::process() {
  static const auto budget = std::make_shared<BodyBudget>(limits::max_body_bytes_held);
  return budget;
}

namespace detail {

asio::awaitable<Response> call_handler(const ServerShared& shared, Request& request) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  std::exception_ptr failure;
  try {
    co_return co_await shared.handler(request);
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancelled handler is expected when its client went away; anything else is a fault.
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (cancelled) {
      TW_LOG(log::Level::Debug, kTarget, "handler cancelled: {}", e.what());
    } else {
      log::error(kTarget, "handler failed: {}", e.what());
    }
  } catch (...) {
    log::error(kTarget, "handler failed with an unknown exception");
  }
  Response response;
  response.status = 500;
  co_return response;
}

asio::awaitable<void> wait_until_cancelled() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return;
}

unsigned sendable_status(Response& response) {
  const unsigned status = response.status;
  if (status >= 100 && status <= 999) return status;
  log::error(kTarget, "handler answered with status {}; sent 500 instead", status);
  response.body = std::string();
  return 500;
}

bool sendable_header(const Header& header) { return is_token(header.name) && is_unbroken_value(header.value); }

}  // namespace detail

namespace {

// A descriptor kept in reserve: at the process's descriptor limit it is given
// up for a moment to accept one waiting connection and close it, so clients
// are refused at once instead of waiting in the backlog.
class SpareDescriptor {
 public:
  SpareDescriptor() { open(); }
  ~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;

  enum class Refusal {
    Closed,       // one waiting connection was accepted and closed
    NoneWaiting,  // the backlog was empty (or another worker took it)
    NoSpare,      // nothing to give up: the descriptors are still used up
  };
  Refusal refuse_one(asio::ip::tcp::acceptor& acceptor) {
    if (fd_ < 0) {
      open();
      return Refusal::NoSpare;
    }
    ::close(fd_);
    fd_ = -1;
    const int client = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    const int accept_errno = errno;
    if (client >= 0) ::close(client);
    open();
    if (client >= 0) return Refusal::Closed;
    return accept_errno == EAGAIN || accept_errno == EWOULDBLOCK ? Refusal::NoneWaiting : Refusal::NoSpare;
  }

  // Takes the spare again if another worker's accept got its number.
  void keep() {
    if (fd_ < 0) open();
  }

 private:
  void open() { fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
  int fd_ = -1;
};

bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

// Hands an accepted connection to the worker that serves it: that worker's
// executor, or none when it was closed at once (`ec` says why, if a fault).
// Owns `fd` from the call on.
std::optional<asio::any_io_executor> start_connection(int fd, const asio::ip::tcp& protocol,
                                                      const std::shared_ptr<const detail::ServerShared>& shared,
                                                      const asio::any_io_executor& connections,
                                                      boost::system::error_code& ec) {
  struct Owned {
    int fd;
    ~Owned() {
      if (fd >= 0) ::close(fd);
    }
  } owned{fd};
  const auto& count = shared->options.open_connections;
  const auto& spread = shared->options.spread;
  if (count->fetch_add(1, std::memory_order_relaxed) >= shared->options.max_connections) {
    count->fetch_sub(1, std::memory_order_relaxed);
    TW_LOG(log::Level::Debug, detail::kTarget, "{} connections open: a new one was closed at once",
           shared->options.max_connections);
    return std::nullopt;
  }
  const std::size_t worker = spread ? spread->take() : 0;
  const asio::any_io_executor executor = spread ? asio::any_io_executor(spread->executor(worker)) : connections;
  ConnectionSlot slot(count, spread, worker);
  asio::ip::tcp::socket socket(executor);
  socket.assign(protocol, fd, ec);
  if (ec) return std::nullopt;
  owned.fd = -1;
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::co_spawn(executor, serve_connection(std::move(socket), shared, std::move(slot)), asio::detached);
  return executor;
}

}  // namespace

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  // The connections' executor is sequential (an io_context one thread runs),
  // so a connection needs no strand.
  asio::any_io_executor connections = options.connection_executor ? options.connection_executor : acceptor.get_executor();
  if (!options.open_connections) options.open_connections = std::make_shared<std::atomic<std::size_t>>(0);
  if (!options.body_budget) options.body_budget = BodyBudget::process();
  auto shared = std::make_shared<const detail::ServerShared>(detail::ServerShared{std::move(handler), options});
  asio::steady_timer retry(acceptor.get_executor());
  SpareDescriptor spare;
  boost::system::error_code protocol_ec;
  const auto protocol = acceptor.local_endpoint(protocol_ec).protocol();
  acceptor.non_blocking(true, protocol_ec);  // refuse_one() must never wait
  for (;;) {
    // Accepted by hand, so that the socket is made on the worker that serves
    // it once that worker is known.
    boost::system::error_code ec;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) ec.assign(errno, boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wait_ec] =
          co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
      if (!wait_ec) continue;
      if (fatal_accept_error(wait_ec, acceptor)) co_return;
      ec = wait_ec;
    }
    if (!ec) {
      spare.keep();
      std::optional<asio::any_io_executor> serving;
      try {
        serving = start_connection(fd, protocol, shared, connections, ec);
      } catch (const std::exception& e) {
        // Out of memory for one connection (its socket and task are gone
        // again): a pause, as for any other accept error, not the end.
        ec = asio::error::no_memory;
        TW_LOG(log::Level::Debug, detail::kTarget, "connection not started: {}", e.what());
      }
      if (serving) {
        // One connection per turn of this worker's queue: a worker busy with
        // its connections takes new ones as slowly as it serves them, and the
        // rest wait in the listen queue. (Waiting on the serving worker
        // instead leaves the others idle while one is busy.)
        co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
        continue;
      }
      if (!ec) continue;
    }
    if (fatal_accept_error(ec, acceptor)) co_return;
    if (connection_error(ec)) continue;
    if (out_of_descriptors(ec)) {
      const auto refusal = spare.refuse_one(acceptor);
      if (refusal == SpareDescriptor::Refusal::Closed) {
        TW_LOG(log::Level::Warn, detail::kTarget, "out of file descriptors: a new connection was closed at once");
        continue;
      }
      if (refusal == SpareDescriptor::Refusal::NoneWaiting) {
        // At the limit accept fails before it looks at the backlog: wait
        // for a connection to come instead of trying again at once.
        auto [wait_ec] =
            co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wait_ec && fatal_accept_error(wait_ec, acceptor)) co_return;
        continue;
      }
    }
    log::error(detail::kTarget, "accept error: {}", ec.message());
    retry.expires_after(options.accept_retry_delay);
    auto [wait_ec] = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return;
  }
  co_return;
}

}  // namespace tarnwick::http
