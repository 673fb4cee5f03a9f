// The HTTP client: POST of a body with headers over one connection pool,
// driven by the worker it is built on. Copies share the pool. It is called
// only on that worker's thread, so it takes no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "http/error.hpp"
#include "http/headers.hpp"
#include "runtime/workers.hpp"

namespace tarnwick::http {

namespace asio = boost::asio;

// The most that ClientResponse::bytes() gathers of one body: far above any
// chat answer, yet a peer that sends without end cannot use up the memory.
inline constexpr std::size_t kAnswerLimit = std::size_t{64} * 1024 * 1024;

// Unset settings keep the client's defaults (no time limit, curl's pool rules).
struct ClientSettings {
  std::optional<std::chrono::milliseconds> connect_timeout;    // DNS, TCP and TLS
  std::optional<std::chrono::milliseconds> pool_idle_timeout;  // a pooled connection unused this long is closed
  std::optional<std::chrono::milliseconds> tcp_keepalive;      // idle time before keep-alive probes
  std::optional<std::chrono::milliseconds> timeout;            // connect to the last body byte
  std::size_t answer_limit = kAnswerLimit;                     // body bytes that bytes() accepts
};

class ClientTransfer;

// How the client's `timeout` bounds one request.
enum class TimeLimit : std::uint8_t {
  Whole,  // from connecting to the last body byte
  Gaps,   // to the answer's head, then each wait for body bytes, reset by every piece;
          // a consumer that holds the transfer back does not count against it
};

// The answer head; the body follows on demand, read on the client's worker.
// Dropping it before the end aborts the transfer.
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<ClientTransfer> transfer);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  std::uint16_t status() const;
  const Headers& headers() const;
  const std::string& url() const;

  // The next piece of the body, or none at the end. The transfer is paused
  // while nobody asks.
  asio::awaitable<std::expected<std::optional<std::string>, Error>> chunk();
  // The rest of the body, whole. Past the client's `answer_limit` it fails
  // with a Body error at once and ends the transfer, whatever is still to come.
  asio::awaitable<std::expected<std::string, Error>> bytes();

  // How often the transfer was held because the consumer lagged behind.
  std::uint64_t pause_count() const;

 private:
  std::shared_ptr<ClientTransfer> transfer_;
};

class Client {
 public:
  // `executor` is a worker's: an io_context that one thread runs.
  static std::expected<Client, Error> build(asio::io_context::executor_type executor, ClientSettings settings);

  // Called on the client's worker. Resolves once the answer's status and headers are in.
  asio::awaitable<std::expected<ClientResponse, Error>> post(std::string url, Headers headers, std::string body,
                                                            TimeLimit limit = TimeLimit::Whole) const;

 private:
  friend class ClientTransfer;
  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// One client per worker thread, all with the same settings. local() gives the
// calling worker's own, so its curl work stays on that thread; other threads
// get the first.
class ClientSet {
 public:
  static std::expected<ClientSet, Error> build(const runtime::Workers& workers, ClientSettings settings);

  const Client& local() const;

 private:
  explicit ClientSet(std::vector<Client> clients) : clients_(std::move(clients)) {}
  std::vector<Client> clients_;
};

}  // namespace tarnwick::http
