// The JSON answers of the chat route and the endpoints.
#pragma once

#include <cstdint>
#include <string>

#include "error/app_error.hpp"
#include "http/server.hpp"

namespace tarnwick::server {

// `status`, the single "content-type" "application/json", and the body.
http::Response json_answer(std::uint16_t status, std::string body);

// The JSON error answer of an AppError.
http::Response error_response(error::AppError error);

}  // namespace tarnwick::server
