// A failure from a lower layer seen as a chain of causes: its own display
// text, its debug form and the error that caused it. The HTTP client's errors
// reach the application error and the error-chain text through it.
#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "text/escape.hpp"

namespace tarnwick::error {

class ErrorChain {
 public:
  virtual ~ErrorChain() = default;
  // The error's own text, without its causes.
  virtual std::string display() const = 0;
  virtual std::string debug() const = 0;
  // The next link of the chain, or null; owned by this error.
  virtual const ErrorChain* cause() const = 0;
};

// A link built from texts, for errors whose library types do not live past
// the call that failed (and for the causes below them).
class ChainedError final : public ErrorChain {
 public:
  ChainedError(std::string display, std::string debug, std::unique_ptr<ErrorChain> cause = nullptr)
      : display_(std::move(display)), debug_(std::move(debug)), cause_(std::move(cause)) {}

  std::string display() const override { return display_; }
  std::string debug() const override { return debug_; }
  const ErrorChain* cause() const override { return cause_.get(); }

 private:
  std::string display_;
  std::string debug_;
  std::unique_ptr<ErrorChain> cause_;
};

// Any error type with display() and debug() as a link. When it names its
// cause only as a text (cause() giving an optional string), that text
// becomes the next link.
template <class E>
concept DisplayableError = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

template <DisplayableError E>
class WrappedError final : public ErrorChain {
 public:
  explicit WrappedError(E error) : error_(std::move(error)) {
    if constexpr (requires { { error_.cause() } -> std::convertible_to<std::optional<std::string>>; }) {
      if (std::optional<std::string> text = error_.cause())
        cause_ = std::make_unique<ChainedError>(*text, text::debug_quoted(*text));
    }
  }

  const E& error() const { return error_; }
  std::string display() const override { return error_.display(); }
  std::string debug() const override { return error_.debug(); }
  const ErrorChain* cause() const override { return cause_.get(); }

 private:
  E error_;
  std::unique_ptr<ErrorChain> cause_;
};

}  // namespace tarnwick::error
