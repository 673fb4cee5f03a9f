/*
 * Turns an HTTP client error into an application error that carries its cause chain.
 */
#include "error/http_error.hpp"

#include <utility>

namespace tarnwick::error {

AppError http_app_error(http::Error error) {
  return AppError::http(std::make_unique<HttpErrorChain>(std::move(error)));
}

}  // namespace tarnwick::error
