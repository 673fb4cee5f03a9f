/*
 * Builds client errors with the URL in its display form and renders them two ways: a short display
 * text and a structured debug string that also lists the flags and every cause.
 */
#include "http/error.hpp"

#include <utility>

#include "http/url.hpp"
#include "text/escape.hpp"

namespace tarnwick::http {

namespace {

// Used by display(). The return after the switch covers a value outside the enumerators.
std::string_view kind_text(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Builder: return "builder error";
    case Error::Kind::Request: return "error sending request";
    case Error::Kind::Redirect: return "error following redirect";
    case Error::Kind::Body: return "request or response body error";
    case Error::Kind::Decode: return "error decoding response body";
    case Error::Kind::Upgrade: return "error upgrading connection";
  }
  return "error";
}

// Used by debug(), where the kind appears by name instead of its text.
std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::Builder: return "Builder";
    case Error::Kind::Request: return "Request";
    case Error::Kind::Redirect: return "Redirect";
    case Error::Kind::Body: return "Body";
    case Error::Kind::Decode: return "Decode";
    case Error::Kind::Upgrade: return "Upgrade";
  }
  return "Unknown";
}

}  // namespace

Error::Error(Kind kind, std::optional<std::string> url, std::vector<Cause> causes, bool connect,
             bool timeout)
    : kind_(kind), causes_(std::move(causes)), connect_(connect), timeout_(timeout) {
  // Every text of the error may reach a record or a client's answer.
  if (url) url_ = url_for_display(*url);
}

// connect and timeout take their false defaults, and the single cause becomes the whole chain.
Error Error::decode(Cause cause) {
  std::vector<Cause> causes;
  causes.push_back(std::move(cause));
  return Error(Kind::Decode, std::nullopt, std::move(causes));
}

// Causes are left out: a Request error for url U reads "error sending request for url (U)".
std::string Error::display() const {
  std::string out(kind_text(kind_));
  if (url_) {
    out += " for url (";
    out += *url_;
    out += ')';
  }
  return out;
}

// Flags that are false are left out, and the causes' debug forms are joined by ", " inside
// "source: [...]", the direct cause first.
std::string Error::debug() const {
  std::string out = "Error { kind: ";
  out += kind_name(kind_);
  if (url_) {
    out += ", url: ";
    out += text::debug_quoted(*url_);
  }
  if (connect_) out += ", connect: true";
  if (timeout_) out += ", timeout: true";
  if (!causes_.empty()) {
    out += ", source: [";
    for (std::size_t i = 0; i < causes_.size(); ++i) {
      if (i != 0) out += ", ";
      out += causes_[i].debug;
    }
    out += ']';
  }
  out += " }";
  return out;
}

}  // namespace tarnwick::http
