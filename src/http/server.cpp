#include "http/server.hpp"

#include <array>
#include <cerrno>
#include <exception>

#include <boost/asio.hpp>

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

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const detail::ServerShared> shared) {
  try {
    // The first bytes decide the protocol: the HTTP/2 client preface, or HTTP/1.1.
    std::array<char, 4096> first;
    std::size_t have = 0;
    while (have < h2_preface.size() && h2_preface.starts_with(std::string_view(first.data(), have))) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(first.data() + have, first.size() - have),
                                                     asio::as_tuple(asio::use_awaitable));
      if (ec) {
        TW_LOG(log::Level::Debug, detail::kTarget, "connection closed before a request: {}", ec.message());
        co_return;
      }
      have += n;
    }
    std::string_view initial(first.data(), have);
    if (initial.starts_with(h2_preface)) {
      co_await detail::serve_h2(std::move(socket), initial, std::move(shared));
    } else {
      co_await detail::serve_h1(std::move(socket), initial, std::move(shared));
    }
  } catch (const std::exception& e) {
    TW_LOG(log::Level::Debug, detail::kTarget, "connection ended: {}", e.what());
  } catch (...) {
    TW_LOG(log::Level::Debug, detail::kTarget, "connection ended by an unknown exception");
  }
  co_return;
}

}  // namespace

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

bool sendable_header(const Header& header) {
  if (header.name.empty()) return false;
  for (unsigned char c : header.name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return header.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

}  // namespace detail

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options) {
  asio::any_io_executor connections = options.connection_executor ? options.connection_executor : acceptor.get_executor();
  auto shared = std::make_shared<const detail::ServerShared>(detail::ServerShared{std::move(handler), options});
  asio::steady_timer retry(acceptor.get_executor());
  for (;;) {
    // One strand per connection: its reader, writer and handlers never run at once.
    asio::any_io_executor strand = asio::make_strand(connections);
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (fatal_accept_error(ec, acceptor)) co_return;
      if (connection_error(ec)) continue;
      log::error(detail::kTarget, "accept error: {}", ec.message());
      retry.expires_after(options.accept_retry_delay);
      auto [wait_ec] = co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_ec) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(strand, serve_connection(std::move(socket), shared), asio::detached);
  }
  co_return;
}

}  // namespace tarnwick::http
