// AppError: the one error type of everything after configuration loading,
// with the status and code that the client's JSON error answer carries.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/error.hpp"
#include "error/chain.hpp"
#include "json/error.hpp"

namespace tarnwick::error {

// The answer an AppError becomes; the HTTP layer sends it as is.
struct ErrorResponse {
  std::uint16_t status = 500;
  std::string content_type;
  std::string body;
};

class AppError {
 public:
  enum class Kind : std::uint8_t {
    Config,
    Http,
    Json,
    Llm,
    Intent,
    Image,
    Io,
    Timeout,
    InvalidRequest,
    Upstream,
    Routing,
    ToolExecution,
  };

  // The conversions of the wrapped errors.
  AppError(config::ConfigError error);
  AppError(config::IoError error);
  static AppError http(std::unique_ptr<ErrorChain> error);
  static AppError json(json::JsonReadError error);
  template <DisplayableError E>
  static AppError json(E error) {
    return AppError(Kind::Json, std::make_unique<WrappedError<E>>(std::move(error)));
  }

  // The text variants.
  static AppError llm(std::string message) { return {Kind::Llm, std::move(message)}; }
  static AppError intent(std::string message) { return {Kind::Intent, std::move(message)}; }
  static AppError image(std::string message) { return {Kind::Image, std::move(message)}; }
  static AppError timeout(std::string message) { return {Kind::Timeout, std::move(message)}; }
  static AppError invalid_request(std::string message) {
    return {Kind::InvalidRequest, std::move(message)};
  }
  static AppError upstream(std::string message) { return {Kind::Upstream, std::move(message)}; }
  static AppError routing(std::string message) { return {Kind::Routing, std::move(message)}; }
  static AppError tool_execution(std::string message) {
    return {Kind::ToolExecution, std::move(message)};
  }

  AppError(AppError&&) noexcept = default;
  AppError& operator=(AppError&&) noexcept = default;

  Kind kind() const { return kind_; }
  std::uint16_t status() const;
  std::string_view code() const;
  // The held text of a text variant; empty for the wrapped ones.
  const std::string& message() const { return text_; }
  // The wrapped configuration error, or null for the other variants.
  const config::ConfigError* config_error() const;

  // The display text: the variant's prefix and the held text or the wrapped
  // error's display text.
  std::string to_string() const;
  // The variant name with the debug form of what it holds in parentheses,
  // e.g. Config(Validation("x")) or Upstream("x").
  std::string debug() const;
  // The wrapped error (a Config error reports the ConfigError itself); null
  // for the text variants.
  const ErrorChain* source() const { return wrapped_.get(); }

  // Status, "application/json" and {"error":{"code":...,"message":...}}.
  ErrorResponse into_response() &&;

 private:
  AppError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  AppError(Kind kind, std::unique_ptr<ErrorChain> wrapped) : kind_(kind), wrapped_(std::move(wrapped)) {}

  Kind kind_;
  std::string text_;
  std::unique_ptr<ErrorChain> wrapped_;
};

struct ErrorResponseEntry {
  AppError::Kind kind;
  std::string_view name;  // the variant name of the debug form
  std::uint16_t status;
  std::string_view code;
  std::string_view prefix;  // of the display text
};

// Per variant, in declaration order: status, code and display prefix.
inline constexpr std::array<ErrorResponseEntry, 12> error_response_table{{
    {AppError::Kind::Config, "Config", 500, "CONFIG_ERROR", "Configuration error: "},
    {AppError::Kind::Http, "Http", 502, "HTTP_ERROR", "HTTP request error: "},
    {AppError::Kind::Json, "Json", 400, "JSON_ERROR", "JSON error: "},
    {AppError::Kind::Llm, "Llm", 502, "LLM_ERROR", "LLM inference error: "},
    {AppError::Kind::Intent, "Intent", 500, "INTENT_ERROR", "Intent classification error: "},
    {AppError::Kind::Image, "Image", 422, "IMAGE_ERROR", "Image processing error: "},
    {AppError::Kind::Io, "Io", 500, "IO_ERROR", "IO error: "},
    {AppError::Kind::Timeout, "Timeout", 504, "TIMEOUT_ERROR", "Timeout error: "},
    {AppError::Kind::InvalidRequest, "InvalidRequest", 400, "INVALID_REQUEST", "Invalid request: "},
    {AppError::Kind::Upstream, "Upstream", 502, "UPSTREAM_ERROR", "Upstream error: "},
    {AppError::Kind::Routing, "Routing", 500, "ROUTING_ERROR", "Routing error: "},
    {AppError::Kind::ToolExecution, "ToolExecution", 500, "TOOL_EXECUTION_ERROR",
     "Tool execution error: "},
}};

}  // namespace tarnwick::error
