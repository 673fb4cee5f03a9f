/*
 * Parses listener addresses and host header values by hand into asio endpoints. split_host_port
 * cuts off the port, parse_port and parse_ipv4 check decimal fields through parse_decimal, and
 * parse_ipv6 expands one '::' gap around the groups that parse_groups reads. Brackets alone choose
 * IPv6 over IPv4; parse_bind_address requires a port, while is_loopback_host makes it optional.
 */
#include "server/bind_address.hpp"

#include "text/ascii.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "http/headers.hpp"

namespace tarnwick::server {

namespace {

constexpr std::string_view kSyntax = "invalid socket address syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using text::hex_value;

// Decimal without sign or leading zeros ("0" itself excepted), at most `max`.
std::optional<std::uint32_t> parse_decimal(std::string_view s, std::size_t max_digits, std::uint32_t max) {
  // Leading zeros fail up front, so '08' is refused and '0' passes; the digit cap keeps v far
  // below uint32 overflow.
  if (s.empty() || s.size() > max_digits || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // The range is checked after the loop: '65536' parses, then fails here.
  if (v > max) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> parse_port(std::string_view s) {
  auto v = parse_decimal(s, 5, 65535);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<asio::ip::address_v4::bytes_type> parse_ipv4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The first three octets must end in a dot and the fourth must not: '1.2.3' fails on the third
    // pass, '1.2.3.4.5' on the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto octet = parse_decimal(s.substr(0, dot), 3, 255);
    if (!octet) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(*octet);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
  }
  return bytes;
}

// The 16-bit groups of one side of "::" (or of the whole address), with an
// embedded IPv4 address allowed as the last group when `ipv4_last`.
bool parse_groups(std::string_view s, bool ipv4_last, std::vector<std::uint16_t>& out) {
  if (s.empty()) return true;
  while (true) {
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_last && group.find('.') != std::string_view::npos) {
      auto v4 = parse_ipv4(group);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]));
      return true;
    }
    // An empty group means a stray colon, like the third in ':::' or a trailing one; five hex
    // digits would not fit 16 bits.
    if (group.empty() || group.size() > 4) return false;
    std::uint16_t v = 0;
    for (char c : group) {
      int h = hex_value(c);
      if (h < 0) return false;
      v = static_cast<std::uint16_t>(v << 4 | h);
    }
    out.push_back(v);
    if (colon == std::string_view::npos) return true;
    s = s.substr(colon + 1);
  }
}

std::optional<asio::ip::address_v6::bytes_type> parse_ipv6(std::string_view s) {
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    if (!parse_groups(s, true, head) || head.size() != 8) return std::nullopt;
  } else {
    std::string_view after = s.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // Before '::' no IPv4 part is allowed, since an embedded IPv4 address can only end an IPv6
    // address.
    if (!parse_groups(s.substr(0, gap), false, head) || !parse_groups(after, true, tail)) return std::nullopt;
    // The gap stands for at least one zero group, so '1:2:3:4:5:6:7::8', with eight explicit
    // groups, is refused.
    if (head.size() + tail.size() > 7) return std::nullopt;
    // Zeros fill the gap: for '1::2', head [1] is padded to seven groups and the tail's 2 becomes
    // the eighth.
    head.resize(8 - tail.size(), 0);
    head.insert(head.end(), tail.begin(), tail.end());
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(head[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(head[i] & 0xff);
  }
  return bytes;
}

// "host:port" or "[host]:port" split; the port part is empty when absent and
// `port_optional`, none when the shape is wrong.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
};

std::optional<HostPort> split_host_port(std::string_view s) {
  HostPort out;
  std::string_view rest;
  if (s.starts_with('[')) {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The host is whatever lies between the brackets; text after ']' must be empty or ':port', so
    // '[::1]x' fails.
    out.host = s.substr(1, close - 1);
    out.bracketed = true;
    rest = s.substr(close + 1);
  } else {
    std::size_t colon = s.find(':');
    out.host = s.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : s.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':') return std::nullopt;
    out.port = rest.substr(1);
  }
  return out;
}

}  // namespace

std::expected<asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts || !parts->port) return std::unexpected(std::string(kSyntax));
  auto port = parse_port(*parts->port);
  if (!port) return std::unexpected(std::string(kSyntax));
  if (parts->bracketed) {
    if (auto v6 = parse_ipv6(parts->host)) return asio::ip::tcp::endpoint(asio::ip::address_v6(*v6), *port);
  } else if (auto v4 = parse_ipv4(parts->host)) {
    return asio::ip::tcp::endpoint(asio::ip::address_v4(*v4), *port);
  }
  return std::unexpected(std::string(kSyntax));
}

std::string format_endpoint(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

bool is_loopback_address(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool is_loopback_host(std::string_view host) {
  auto parts = split_host_port(host);
  // A port is optional but must be valid when present: 'localhost:99999' is not loopback.
  if (!parts || (parts->port && !parse_port(*parts->port))) return false;
  if (parts->bracketed) {
    auto v6 = parse_ipv6(parts->host);
    return v6 && is_loopback_address(asio::ip::address_v6(*v6));
  }
  if (text::iequals(parts->host, "localhost")) return true;
  auto v4 = parse_ipv4(parts->host);
  return v4 && is_loopback_address(asio::ip::address_v4(*v4));
}

}  // namespace tarnwick::server
