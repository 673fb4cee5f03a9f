// An http::Request made of given parts, for calling handlers directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.hpp"

namespace tarnwick::server::testing {

namespace asio = boost::asio;

class FakeRequest final : public http::Request {
 public:
  FakeRequest(std::string method, std::string target, http::Headers headers, std::string body = {})
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)), body_(std::move(body)) {}

  // read_body fails with this transport error instead of giving the body.
  std::optional<std::string> body_error;
  int body_reads = 0;

  http::Protocol protocol() const override { return http::Protocol::Http1; }
  std::string_view method() const override { return method_; }
  std::string_view target() const override { return target_; }
  const http::Headers& headers() const override { return headers_; }

  asio::awaitable<std::expected<std::string, http::BodyError>> read_body(std::size_t limit) override {
    ++body_reads;
    if (body_error) co_return std::unexpected(http::BodyError{http::BodyError::Kind::Io, *body_error});
    if (body_.size() > limit) co_return std::unexpected(http::BodyError{http::BodyError::Kind::TooLarge, "too large"});
    co_return body_;
  }

 private:
  std::string method_;
  std::string target_;
  http::Headers headers_;
  std::string body_;
};

// Runs the handler to its answer on `context`.
inline http::Response call(asio::io_context& context, const http::Handler& handler, http::Request& request) {
  auto answer = asio::co_spawn(context, handler(request), asio::use_future);
  // The shared client may keep work of its own on the context, so run only
  // until the answer is there.
  context.restart();
  while (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.run_one();
  return answer.get();
}

}  // namespace tarnwick::server::testing
