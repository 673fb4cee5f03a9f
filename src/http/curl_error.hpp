// How a failed curl transfer maps onto the client's error kinds and the
// connection / time-out classes that callers log.
#pragma once

#include <curl/curl.h>

#include "http/error.hpp"

namespace tarnwick::http::curl {

struct Classification {
  Error::Kind kind;
  bool connect;
  bool timeout;
};

// `head_seen`: the answer's head had arrived; `connected`: the connection
// (TLS included) was set up, so a time-out is not a connect failure.
Classification classify(CURLcode code, bool head_seen, bool connected);

// curl's text for the code when the transfer left no error message.
Error::Cause curl_cause(CURLcode code, const char* message);
// The operating system's error behind a failure.
Error::Cause os_cause(long os_errno);

}  // namespace tarnwick::http::curl
