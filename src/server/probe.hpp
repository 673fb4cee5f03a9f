// A diagnostic TCP connection attempt to the upstream host after a streaming
// request failed to reach it. It only writes one record.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick::server {

namespace asio = boost::asio;

// The host of `server.upstream-url` alone, for the probe: no scheme, user
// information or port, since the probe names its own port.
std::string probe_host(std::string_view upstream_url);

// Starts probe_tcp on its own and returns at once. `executor` is a worker's
// (one thread runs it): the time limit and the attempt touch the same socket.
void spawn_tcp_probe(asio::any_io_executor executor, std::string address);

// Resolves "host:port" and connects, all within 5 seconds; logs the outcome.
asio::awaitable<void> probe_tcp(std::string address);

}  // namespace tarnwick::server
