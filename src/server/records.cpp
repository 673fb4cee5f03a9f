/*
 * Helpers that the forwarding and stream records share: elapsed seconds on the monotonic clock and
 * an HTTP error's text with its causes.
 */
#include "server/records.hpp"

#include "api_types/helpers.hpp"
#include "error/http_error.hpp"

namespace tarnwick::server {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string error_chain_text(const http::Error& error) {
  return api_types::format_error_chain(error::HttpErrorChain(error));
}

}  // namespace tarnwick::server
