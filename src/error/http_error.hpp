// The HTTP client's errors as error chains and application errors.
#pragma once

#include <memory>
#include <utility>

#include "error/app_error.hpp"
#include "error/chain.hpp"
#include "http/error.hpp"

namespace tarnwick::error {

// The client error as the first link (its display text and debug form), then
// one link per cause, the direct cause first. The error stays reachable for
// its connect and time-out classes.
class HttpErrorChain final : public ErrorChain {
 public:
  explicit HttpErrorChain(http::Error error) : error_(std::move(error)) {
    const auto& causes = error_.causes();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it)
      cause_ = std::make_unique<ChainedError>(it->display, it->debug, std::move(cause_));
  }

  const http::Error& error() const { return error_; }
  std::string display() const override { return error_.display(); }
  std::string debug() const override { return error_.debug(); }
  const ErrorChain* cause() const override { return cause_.get(); }

 private:
  http::Error error_;
  std::unique_ptr<ErrorChain> cause_;
};

inline std::unique_ptr<ErrorChain> chain_of(const http::Error& error) {
  return std::make_unique<HttpErrorChain>(error);
}

// AppError::http holding chain_of(error).
AppError http_app_error(http::Error error);

}  // namespace tarnwick::error
