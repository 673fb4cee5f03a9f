#include "server/router.hpp"

#include <memory>
#include <string_view>

#include "server/bind_address.hpp"
#include "server/chat.hpp"
#include "server/endpoints.hpp"

namespace tarnwick::server {

namespace {

// Built once; each answer takes a copy.
const http::Header& allow_origin() {
  static const http::Header header{"access-control-allow-origin", "*"};
  return header;
}
const http::Header& vary() {
  static const http::Header header{"vary", "origin, access-control-request-method, access-control-request-headers"};
  return header;
}
const http::Headers& preflight_headers() {
  static const http::Headers headers{vary(),
                                     {"access-control-allow-methods", "GET,POST,OPTIONS"},
                                     {"access-control-allow-headers", "*"},
                                     allow_origin()};
  return headers;
}

http::Response empty_answer(std::uint16_t status) {
  http::Response response;
  response.status = status;
  response.body = std::string();
  return response;
}

void add_cors(http::Response& response) {
  response.headers.set(allow_origin().name, allow_origin().value);
  response.headers.append(vary().name, vary().value);
}

http::Response preflight_answer() {
  http::Response response = empty_answer(200);
  response.headers = preflight_headers();
  return response;
}

// A page served from another name that resolves to 127.0.0.1 still sends its
// own name as "host"; only one "host" naming this machine passes. An HTTP/2
// ":authority" sent beside it must name this machine as well.
bool host_allowed(const http::Request& request) {
  auto hosts = request.headers().get_all("host");
  if (hosts.size() != 1 || !is_loopback_host(hosts.front())) return false;
  const auto authority = request.authority();
  return !authority || is_loopback_host(*authority);
}

asio::awaitable<http::Response> route(std::shared_ptr<const AppState> state, bool loopback_only,
                                      http::Request& request) {
  if (loopback_only && !host_allowed(request)) {
    http::Response refused = empty_answer(403);
    add_cors(refused);
    co_return refused;
  }
  if (request.method() == "OPTIONS") co_return preflight_answer();

  const std::string_view path = request.path();
  http::Response response;
  if (path == "/v1/chat/completions") {
    response = co_await chat_route(state, request);
  } else if (path == "/v1/models") {
    response = list_models(*state);
  } else if (path == "/health") {
    response = health();
  } else if (path == "/stats") {
    response = get_stats(*state);
  } else {
    response = empty_answer(404);
  }
  add_cors(response);
  co_return response;
}

}  // namespace

http::Handler build_router(std::shared_ptr<const AppState> shared) {
  const bool loopback_only = is_loopback_address(shared->bind.address());
  // The coroutine takes its own reference, so it does not depend on this
  // function object staying alive.
  return [shared = std::move(shared), loopback_only](http::Request& request) {
    return route(shared, loopback_only, request);
  };
}

}  // namespace tarnwick::server
