#include "server/chat.hpp"

#include <string>

#include "json/writer.hpp"
#include "log/log.hpp"

namespace tarnwick::server {

http::Response rejection_response(const api_types::BodyRejection& rejection) {
  http::Response response;
  response.status = static_cast<std::uint16_t>(rejection.status());
  response.headers.append("content-type", "text/plain; charset=utf-8");
  std::string text = rejection.body_text();
  TW_LOG(log::Level::Trace, "tarnwick::http", "rejecting request: status={} body={}", response.status, text);
  response.body = std::move(text);
  return response;
}

http::Response error_response(error::AppError error) {
  error::ErrorResponse answer = std::move(error).into_response();
  http::Response response;
  response.status = answer.status;
  response.headers.append("content-type", std::move(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

asio::awaitable<http::Response> chat_route(std::shared_ptr<const AppState> state, http::Request& request) {
  const auto content_type = request.headers().get("content-type");
  if (!content_type || !api_types::is_json_content_type(*content_type))
    co_return rejection_response(api_types::BodyRejection::unsupported_content_type());

  auto body = co_await request.read_body(api_types::MAX_REQUEST_BODY_BYTES);
  if (!body) {
    co_return rejection_response(body.error().kind == http::BodyError::Kind::TooLarge
                                     ? api_types::BodyRejection::body_too_large()
                                     : api_types::BodyRejection::body_read_failed(body.error().message));
  }

  auto decoded = api_types::read_chat_request_body(content_type, *body);
  if (!decoded) co_return rejection_response(decoded.error());
  co_return co_await chat_completions(std::move(state), request.headers(), std::move(*decoded));
}

asio::awaitable<http::Response> chat_completions(std::shared_ptr<const AppState> state,
                                                 const http::Headers& headers,
                                                 api_types::ChatCompletionRequest request) {
  // Placeholder until the forwarding paths exist: every decoded request is
  // answered 501 and nothing is counted.
  (void)state;
  (void)headers;
  (void)request;
  std::string body;
  json::Writer w(body);
  w.begin_object().key("error").begin_object();
  w.key("code").string("NOT_IMPLEMENTED");
  w.key("message").string("Chat completions are not implemented yet");
  w.end_object().end_object();
  http::Response response;
  response.status = 501;
  response.headers.append("content-type", "application/json");
  response.body = std::move(body);
  co_return response;
}

}  // namespace tarnwick::server
