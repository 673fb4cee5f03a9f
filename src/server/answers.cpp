/*
 * Turns a status and JSON text, or an AppError, into an http::Response with one content-type
 * header and the given body.
 */
#include "server/answers.hpp"

#include <utility>

namespace tarnwick::server {

http::Response json_answer(std::uint16_t status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.append("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

// Status and content type come from the error's own response, not fixed here.
http::Response error_response(error::AppError error) {
  error::ErrorResponse answer = std::move(error).into_response();
  http::Response response;
  response.status = answer.status;
  response.headers.append("content-type", std::move(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

}  // namespace tarnwick::server
