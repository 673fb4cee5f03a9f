// The HTTP server: one listener serving HTTP/1.1 and HTTP/2 with prior
// knowledge, a handler coroutine per request. It knows nothing of routes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/body_budget.hpp"
#include "http/headers.hpp"
#include "http/limits.hpp"
#include "http/open_streams.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

class ConnectionSpread;

enum class Protocol : std::uint8_t { Http1, Http2 };

struct BodyError {
  enum class Kind : std::uint8_t {
    TooLarge,  // more than the limit arrived; nothing past it was kept
    Io,        // the connection broke or the framing was bad
  };
  Kind kind;
  std::string message;
};

// One request as the handler sees it. On HTTP/2 the ":authority" pseudo
// header is also reachable as "host" when the request has no "host" header.
class Request {
 public:
  virtual ~Request() = default;

  virtual Protocol protocol() const = 0;
  virtual std::string_view method() const = 0;
  // The request target as sent: path and query.
  virtual std::string_view target() const = 0;
  // The target without its query.
  std::string_view path() const;
  virtual const Headers& headers() const = 0;
  // The HTTP/2 ":authority", also when a "host" header came beside it; none
  // on HTTP/1.1 or when the request had none.
  virtual std::optional<std::string_view> authority() const { return std::nullopt; }

  // Reads the whole body, failing with TooLarge as soon as more than `limit`
  // bytes have arrived. Nothing is read before the first call.
  virtual asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit) = 0;

  // The body read stays charged to the process's budget of bodies until the
  // handler returns. Copies the handler keeps of it (parsed, written anew for
  // another server) are charged here, `bytes` of them, until the returned
  // charge is dropped. None when the budget has no room: the server then
  // answers 503, whatever the handler returns.
  // A request made outside the server has no budget: nothing is charged.
  virtual std::optional<BodyCharge> hold_copies(std::size_t bytes) {
    (void)bytes;
    return BodyCharge();
  }
};

// A streamed answer body, pulled by the task that writes the answer.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next piece (bytes), none at the end, or an error text that ends the
  // answer abnormally: HTTP/1.1 closes without the last chunk, HTTP/2 resets
  // the stream.
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() = 0;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::variant<std::string, std::unique_ptr<BodySource>> body;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// The defaults are the server's limits; tests shorten them.
struct ServerOptions {
  std::size_t max_header_bytes = limits::max_header_bytes;
  std::chrono::milliseconds head_timeout = limits::head_timeout;
  std::chrono::milliseconds idle_timeout = limits::idle_timeout;
  std::chrono::milliseconds body_gap_timeout = limits::body_gap_timeout;
  std::chrono::milliseconds write_gap_timeout = limits::write_gap_timeout;
  std::chrono::milliseconds body_timeout = limits::body_timeout;
  std::size_t max_connection_body_bytes = limits::max_connection_body_bytes;
  std::size_t max_connection_answer_bytes = limits::max_connection_answer_bytes;
  // Shared by every connection that holds request bodies; empty means the process's own.
  std::shared_ptr<BodyBudget> body_budget;
  std::size_t max_connections = limits::max_connections;
  // HTTP/2 streams open across connections; empty means the process's own.
  std::shared_ptr<OpenStreams> open_streams;
  // Open connections, shared by the accept loops of one listener; made when empty.
  std::shared_ptr<std::atomic<std::size_t>> open_connections;
  std::chrono::milliseconds accept_retry_delay{1000};
  // Where connections are served; empty means the acceptor's executor. It
  // must be sequential: a worker's io_context, which one thread runs.
  asio::any_io_executor connection_executor;
  // When set, each connection goes to its least busy worker instead, shared
  // by the accept loops of one listener.
  std::shared_ptr<ConnectionSpread> spread;
};

// Accepts connections until the acceptor fails for good (it is closed, or
// the wait for a connection is cancelled); each connection is served in a
// task of its own on `connection_executor` (or its worker of `spread`). A client that goes away cancels
// its handlers.
asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, Handler handler, ServerOptions options = {});

}  // namespace tarnwick::http
