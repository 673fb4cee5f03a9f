#include "http/curl_error.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "text/escape.hpp"

namespace tarnwick::http::curl {

namespace {

using Kind = Error::Kind;

struct Row {
  CURLcode code;
  Kind kind;  // the kind before the head; after it everything but Decode is Body
  bool connect;
  bool timeout;
};

// Codes not listed fail the request without a class.
constexpr std::array kRows{
    Row{CURLE_UNSUPPORTED_PROTOCOL, Kind::Builder, false, false},
    Row{CURLE_URL_MALFORMAT, Kind::Builder, false, false},
    Row{CURLE_NOT_BUILT_IN, Kind::Builder, false, false},
    Row{CURLE_BAD_FUNCTION_ARGUMENT, Kind::Builder, false, false},
    Row{CURLE_UNKNOWN_OPTION, Kind::Builder, false, false},
    Row{CURLE_COULDNT_RESOLVE_PROXY, Kind::Request, true, false},
    Row{CURLE_COULDNT_RESOLVE_HOST, Kind::Request, true, false},
    Row{CURLE_COULDNT_CONNECT, Kind::Request, true, false},
    Row{CURLE_PROXY, Kind::Request, true, false},
    Row{CURLE_SSL_CONNECT_ERROR, Kind::Request, true, false},
    Row{CURLE_PEER_FAILED_VERIFICATION, Kind::Request, true, false},
    Row{CURLE_SSL_CERTPROBLEM, Kind::Request, true, false},
    Row{CURLE_SSL_CIPHER, Kind::Request, true, false},
    Row{CURLE_SSL_CACERT_BADFILE, Kind::Request, true, false},
    Row{CURLE_SSL_ENGINE_NOTFOUND, Kind::Request, true, false},
    Row{CURLE_SSL_ENGINE_SETFAILED, Kind::Request, true, false},
    Row{CURLE_SSL_ENGINE_INITFAILED, Kind::Request, true, false},
    Row{CURLE_SSL_ISSUER_ERROR, Kind::Request, true, false},
    Row{CURLE_SSL_CRL_BADFILE, Kind::Request, true, false},
    Row{CURLE_SSL_PINNEDPUBKEYNOTMATCH, Kind::Request, true, false},
    Row{CURLE_SSL_INVALIDCERTSTATUS, Kind::Request, true, false},
    Row{CURLE_OPERATION_TIMEDOUT, Kind::Request, false, true},
    Row{CURLE_TOO_MANY_REDIRECTS, Kind::Redirect, false, false},
    Row{CURLE_BAD_CONTENT_ENCODING, Kind::Decode, false, false},
    Row{CURLE_PARTIAL_FILE, Kind::Body, false, false},
    Row{CURLE_WRITE_ERROR, Kind::Body, false, false},
};

}  // namespace

Classification classify(CURLcode code, bool head_seen, bool connected) {
  const auto* row = std::find_if(kRows.begin(), kRows.end(), [&](const Row& r) { return r.code == code; });
  Classification c{Kind::Request, false, false};
  if (row != kRows.end()) c = {row->kind, row->connect, row->timeout};
  // Once connected, curl's "unsupported protocol" is the peer's answer (an
  // unknown version in its status line), not a request we could not build.
  if (c.kind == Kind::Builder && connected) c.kind = Kind::Request;
  // A time limit that ran out before the connection stood is a connect failure too.
  if (c.timeout && !connected && !head_seen) c.connect = true;
  if (head_seen && c.kind != Kind::Decode) {
    c.kind = Kind::Body;
    c.connect = false;
  }
  return c;
}

Error::Cause curl_cause(CURLcode code, const char* message) {
  std::string text = (message != nullptr && *message != '\0') ? std::string(message) : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string debug = fmt::format("Curl({}, {})", static_cast<int>(code), text::debug_quoted(text));
  return {std::move(text), std::move(debug)};
}

Error::Cause os_cause(long os_errno) {
  char buffer[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(static_cast<int>(os_errno), buffer, sizeof buffer);
  std::string display(text);
  std::string debug = fmt::format("Os({}, {})", os_errno, text::debug_quoted(display));
  return {std::move(display), std::move(debug)};
}

}  // namespace tarnwick::http::curl
