// Decoding of a chat-completions request body, and the plain-text answers
// that replace the handler's when the body is not a valid request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "api_types/types.hpp"
#include "json/error.hpp"

namespace tarnwick::api_types {

// A body of exactly this size is still accepted.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 2'097'152;

class BodyRejection {
 public:
  enum class Kind : std::uint8_t {
    UnsupportedContentType,  // 415
    BodyTooLarge,            // 413
    BodyReadFailed,          // 400, the transport broke the body
    JsonSyntax,              // 400
    JsonData,                // 422
  };

  static BodyRejection unsupported_content_type() { return BodyRejection(Kind::UnsupportedContentType, {}); }
  static BodyRejection body_too_large() { return BodyRejection(Kind::BodyTooLarge, {}); }
  static BodyRejection body_read_failed(std::string transport_error) {
    return BodyRejection(Kind::BodyReadFailed, std::move(transport_error));
  }
  // JsonSyntax or JsonData by the fault's kind, carrying its text.
  static BodyRejection from_json_error(const json::JsonReadError& error);

  Kind kind() const { return kind_; }
  unsigned status() const;
  // The answer body, sent as "text/plain; charset=utf-8".
  std::string body_text() const;

  friend bool operator==(const BodyRejection&, const BodyRejection&) = default;

 private:
  BodyRejection(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;  // transport error text or JSON fault text
};

// Whether a "content-type" value names JSON: application/json or
// application/<anything>+json, letter case aside, parameters allowed.
bool is_json_content_type(std::string_view value);

// Content type first (the body is not looked at without one), then the size
// limit, then decoding. The HTTP layer stops receiving past the limit and
// passes what it has; any longer body is rejected here alike.
std::expected<ChatCompletionRequest, BodyRejection> read_chat_request_body(
    std::optional<std::string_view> content_type, std::string_view body);

}  // namespace tarnwick::api_types
