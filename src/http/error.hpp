// A failure of the HTTP client: its kind, the URL of the request when known
// (as it may be shown: its password hidden),
// the classes callers log (connection failure, time-out), and the chain of
// causes below it (curl's and the operating system's texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::http {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Builder,   // "builder error": building the client or forming the request
    Request,   // "error sending request": no answer head (connect, DNS, TLS, time limits)
    Redirect,  // "error following redirect"
    Body,      // "request or response body error"
    Decode,    // "error decoding response body"
    Upgrade,   // "error upgrading connection"
  };

  // One link below the error: its display text and its debug form.
  struct Cause {
    std::string display;
    std::string debug;
  };

  Error(Kind kind, std::optional<std::string> url, std::vector<Cause> causes, bool connect = false,
        bool timeout = false);

  // A failed decode of an answer body that was read whole; it carries no URL.
  static Error decode(Cause cause);

  Kind kind() const { return kind_; }
  const std::optional<std::string>& url() const { return url_; }
  bool is_connect() const { return connect_; }
  bool is_timeout() const { return timeout_; }
  bool is_body() const { return kind_ == Kind::Body; }
  bool is_decode() const { return kind_ == Kind::Decode; }

  // The kind's text, then " for url (URL)" when the URL is known.
  std::string display() const;
  // Structured: kind, URL and the source chain.
  std::string debug() const;
  // The causes in order, the direct cause first.
  const std::vector<Cause>& causes() const { return causes_; }

 private:
  Kind kind_;
  std::optional<std::string> url_;
  std::vector<Cause> causes_;
  bool connect_;
  bool timeout_;
};

}  // namespace tarnwick::http
