// The listener address of `server.bind`: an IPv4 address and a port
// ("127.0.0.1:8080") or an IPv6 address in brackets and a port ("[::1]:8080").
// Host names are not resolved.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tarnwick::server {

namespace asio = boost::asio;

// The parser's message on failure: "invalid socket address syntax".
// Stricter than the system's address parsers: no zone ids, no leading zeros
// in IPv4 parts or the port, no white space.
std::expected<asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text);

// 127.0.0.1:8080 for IPv4, [::1]:8080 for IPv6.
std::string format_endpoint(const asio::ip::tcp::endpoint& endpoint);

// 127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6.
bool is_loopback_address(const asio::ip::address& address);

// Whether a "host" header value names this machine's loopback: "localhost"
// (letter case aside) or a loopback address (IPv6 in brackets), each with or
// without a port.
bool is_loopback_host(std::string_view host);

}  // namespace tarnwick::server
