// A fake streaming chat upstream for load runs, on the project's own HTTP
// server: every POST is answered 200 with an event stream of chat chunks
// (~250 bytes each), the first at once and the rest as fast as the client
// takes them, then a usage event and "data: [DONE]".
//
//   sse_upstream PORT [EVENTS=200] [THREADS=4]
//
// Listens on 127.0.0.1 only. Stops on SIGINT or SIGTERM.
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "http/served_listener.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace http = tarnwick::http;
namespace runtime = tarnwick::runtime;

// Large enough for any chat request the load client sends, and then some.
constexpr std::size_t kMaxRequestBody = 4 * 1024 * 1024;

struct Events {
  std::vector<std::string> content;  // one piece per event
  std::string usage;
  std::string done = "data: [DONE]\n\n";
};

Events make_events(std::size_t count) {
  static const std::string_view words[] = {"the ", "loop ", "never ", "ends ", "because ", "an ", "unsigned ",
                                           "value ", "is ", "never ", "below ", "zero, ", "so ", "i >= 0 ", "holds "};
  Events e;
  e.content.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::string text;
    for (std::size_t w = i; text.size() < 36; ++w) text += words[w % std::size(words)];
    const bool last = i + 1 == count;
    e.content.push_back(fmt::format(
        "data: {{\"id\":\"chatcmpl-9bench0000000000000000000000\",\"object\":\"chat.completion.chunk\","
        "\"created\":1700000000,\"model\":\"gpt-x\","
        "\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"{}\"}},\"logprobs\":null,\"finish_reason\":{}}}]}}\n\n",
        text, last ? "\"stop\"" : "null"));
  }
  e.usage = fmt::format(
      "data: {{\"id\":\"chatcmpl-9bench0000000000000000000000\",\"object\":\"chat.completion.chunk\","
      "\"created\":1700000000,\"model\":\"gpt-x\",\"choices\":[],"
      "\"usage\":{{\"prompt_tokens\":9,\"completion_tokens\":{},\"total_tokens\":{}}}}}\n\n",
      count, count + 9);
  return e;
}

// One event per piece, so each goes out in a write of its own as a real
// upstream's tokens do.
class EventSource final : public http::BodySource {
 public:
  explicit EventSource(std::shared_ptr<const Events> events) : events_(std::move(events)) {}

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override {
    const std::size_t n = events_->content.size();
    const std::size_t i = next_++;
    if (i < n) co_return events_->content[i];
    if (i == n) co_return events_->usage;
    if (i == n + 1) co_return events_->done;
    co_return std::optional<std::string>{};
  }

 private:
  std::shared_ptr<const Events> events_;
  std::size_t next_ = 0;
};

bool number(const char* text, unsigned& value) {
  const std::string_view s = text;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0, events = 200, threads = 4;
  bool ok = argc > 1 && argc <= 4 && number(argv[1], port) && port > 0 && port <= 65535;
  if (ok && argc > 2) ok = number(argv[2], events);
  if (ok && argc > 3) ok = number(argv[3], threads) && threads > 0;
  if (!ok) {
    std::fprintf(stderr, "usage: %s PORT [EVENTS=200] [THREADS=4]\n", argv[0]);
    return 2;
  }
  auto shared = std::make_shared<const Events>(make_events(events));

  // The acceptor's own context never runs: each worker accepts on a duplicate.
  asio::io_context bind_context;
  asio::ip::tcp::acceptor acceptor(bind_context);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
    return 1;
  }

  http::Handler handler = [shared](http::Request& request) -> asio::awaitable<http::Response> {
    http::Response response;
    if (request.method() != "POST") {
      response.status = 405;
      response.body = std::string();
      co_return response;
    }
    // Read whole before answering, as an upstream does.
    auto body = co_await request.read_body(kMaxRequestBody);
    if (!body) {
      response.status = body.error().kind == http::BodyError::Kind::TooLarge ? 413 : 400;
      response.body = std::string();
      co_return response;
    }
    response.headers.append("content-type", "text/event-stream");
    response.headers.append("cache-control", "no-cache");
    response.body = std::make_unique<EventSource>(shared);
    co_return response;
  };

  // A connection is served by the one thread that accepted it, as in the proxy.
  runtime::Runtime workers(threads);
  auto served = http::ServedListener::start(workers, acceptor, std::move(handler));
  if (!served) {
    std::fprintf(stderr, "cannot serve: %s\n", served.error().message().c_str());
    return 1;
  }
  asio::io_context signal_context;
  asio::signal_set signals(signal_context, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signal_context.run();
  (*served)->close();
  workers.stop();
  return 0;
}
