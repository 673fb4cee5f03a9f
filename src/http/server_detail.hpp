// Pieces of the server shared by its HTTP/1.1 and HTTP/2 halves; included
// only by the server's own sources.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace tarnwick::http::detail {

inline constexpr std::string_view kTarget = "tarnwick::http";

struct ServerShared {
  Handler handler;
  ServerOptions options;
};

// Runs the handler; an exception out of it becomes an empty 500 answer.
asio::awaitable<Response> call_handler(const ServerShared& shared, Request& request);

// Waits until the calling coroutine is cancelled.
asio::awaitable<void> wait_until_cancelled();

// Whether a handler's header can go on the wire as it is: a token for the
// name, and no CR, LF or NUL in the value (no answer splitting).
bool sendable_header(const Header& header);

// The status that goes on the wire: one out of the three-digit range becomes
// a 500 without a body, and is logged.
unsigned sendable_status(Response& response);

// Statuses whose answers never carry a body.
inline bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// `initial` holds the bytes already read from the socket; HTTP/1.1 counts its
// first head's time from `first_byte`.
asio::awaitable<void> serve_h1(asio::ip::tcp::socket socket, std::string_view initial,
                               std::chrono::steady_clock::time_point first_byte,
                               std::shared_ptr<const ServerShared> shared);
asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::string_view initial,
                               std::shared_ptr<const ServerShared> shared);

}  // namespace tarnwick::http::detail
