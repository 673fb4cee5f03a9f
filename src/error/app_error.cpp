/*
 * Builds the application's error values and turns them into display text, debug text and a JSON
 * error answer. Each Kind selects a row of error_response_table for its status, code, prefix and
 * name. A value holds either plain text or a wrapped error chain, and to_string and debug use
 * whichever is present.
 */
#include "error/app_error.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/escape.hpp"

namespace tarnwick::error {

namespace {

// Indexes the table by the Kind's value, so its rows must stay in Kind declaration order.
const ErrorResponseEntry& entry(AppError::Kind kind) {
  return error_response_table[static_cast<std::size_t>(kind)];
}

// The JSON reader's fault as a link: its text with the position, and a
// debug form that shows every part of it.
class JsonReadErrorLink final : public ErrorChain {
 public:
  explicit JsonReadErrorLink(json::JsonReadError error) : error_(std::move(error)) {}
  std::string display() const override { return error_.text(); }
  std::string debug() const override {
    return fmt::format("JsonReadError {{ kind: {}, path: {}, message: {}, line: {}, column: {} }}",
                       error_.kind == json::JsonReadError::Kind::Syntax ? "Syntax" : "Data",
                       text::debug_quoted(json::format_path(error_.path)), text::debug_quoted(error_.message),
                       error_.line, error_.column);
  }
  // The reader's error ends the chain, so there is no further cause.
  const ErrorChain* cause() const override { return nullptr; }

 private:
  json::JsonReadError error_;
};

}  // namespace

AppError AppError::json(json::JsonReadError error) {
  return {Kind::Json, std::make_unique<JsonReadErrorLink>(std::move(error))};
}

AppError::AppError(config::ConfigError error)
    : AppError(Kind::Config, std::make_unique<WrappedError<config::ConfigError>>(std::move(error))) {}

AppError::AppError(config::IoError error)
    : AppError(Kind::Io, std::make_unique<WrappedError<config::IoError>>(std::move(error))) {}

AppError AppError::http(std::unique_ptr<ErrorChain> error) { return {Kind::Http, std::move(error)}; }

// Status and code depend only on the kind, e.g. Timeout gives 504 and TIMEOUT_ERROR.
std::uint16_t AppError::status() const { return entry(kind_).status; }

std::string_view AppError::code() const { return entry(kind_).code; }

const config::ConfigError* AppError::config_error() const {
  if (kind_ != Kind::Config) return nullptr;
  // The cast holds because Kind::Config is set only by the ConfigError constructor, which stores a
  // WrappedError of ConfigError.
  return &static_cast<const WrappedError<config::ConfigError>&>(*wrapped_).error();
}

// The prefix is joined with the wrapped error's display text, or the held text otherwise, e.g.
// upstream("bad gateway") gives "Upstream error: bad gateway".
std::string AppError::to_string() const {
  std::string out(entry(kind_).prefix);
  out += wrapped_ ? wrapped_->display() : text_;
  return out;
}

std::string AppError::debug() const {
  std::string out(entry(kind_).name);
  out += '(';
  // Held text is debug-quoted, so upstream("x") gives Upstream("x").
  out += wrapped_ ? wrapped_->debug() : text::debug_quoted(text_);
  out += ')';
  return out;
}

// Takes the error as an rvalue and writes {"error":{"code":...,"message":...}} with the kind's
// status; the extra 40 bytes reserved cover the JSON around the code and message.
ErrorResponse AppError::into_response() && {
  ErrorResponse response{status(), "application/json", {}};
  std::string message = to_string();
  response.body.reserve(message.size() + code().size() + 40);
  json::Writer w(response.body);
  w.begin_object()
      .key("error")
      .begin_object()
      .key("code")
      .string(code())
      .key("message")
      .string(message)
      .end_object()
      .end_object();
  return response;
}

}  // namespace tarnwick::error
