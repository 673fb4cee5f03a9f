#include "server/probe.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/url.hpp"
#include "log/log.hpp"
#include "server/log_target.hpp"

namespace tarnwick::server {

namespace {

constexpr std::chrono::seconds kProbeLimit{5};

// What the probe's task and its time limit share; both run on one worker.
struct Probe {
  explicit Probe(const asio::any_io_executor& executor) : timer(executor), resolver(executor), socket(executor) {}
  asio::steady_timer timer;
  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  bool timed_out = false;
  bool finished = false;
};

// None when a connection stood; else why not.
asio::awaitable<std::optional<std::string>> connect_once(Probe& probe, std::string_view address) {
  const std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon));
  std::string port(colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A host with a colon is an IPv6 literal or no name at all: never ask DNS for it.
  auto flags = asio::ip::resolver_base::flags();
  if (host.find(':') != std::string::npos) flags = asio::ip::resolver_base::numeric_host;

  auto [resolve_ec, results] = co_await probe.resolver.async_resolve(host, port, flags, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return resolve_ec.message();
  if (results.empty()) co_return std::string("could not resolve to any address");
  auto [connect_ec, endpoint] = co_await asio::async_connect(probe.socket, results, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (connect_ec) co_return connect_ec.message();
  boost::system::error_code ignored;
  probe.socket.close(ignored);
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> probe_tcp(std::string address) {
  auto probe = std::make_shared<Probe>(co_await asio::this_coro::executor);
  // The limit reports at once and ends the attempt; a resolver still busy
  // finishes in the background and is then ignored.
  probe->timer.expires_after(kProbeLimit);
  probe->timer.async_wait([probe, address](boost::system::error_code ec) {
    if (ec || probe->finished) return;  // a late expiry after the outcome is in
    probe->timed_out = true;
    log::error(kTarget, "TCP probe {} \u2192 timed out (5s)", address);
    probe->resolver.cancel();
    boost::system::error_code ignored;
    probe->socket.close(ignored);
  });
  auto failure = co_await connect_once(*probe, address);
  probe->finished = true;
  probe->timer.cancel();
  if (probe->timed_out) co_return;
  if (failure) {
    log::error(kTarget, "TCP probe {} \u2192 unreachable: {}", address, *failure);
  } else {
    log::info(kTarget, "TCP probe {} \u2192 reachable", address);
  }
}

std::string probe_host(std::string_view upstream_url) { return std::string(http::url_host(upstream_url)); }

void spawn_tcp_probe(asio::any_io_executor executor, std::string address) {
  asio::co_spawn(std::move(executor), probe_tcp(std::move(address)), asio::detached);
}

}  // namespace tarnwick::server
