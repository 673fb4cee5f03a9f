// What the records of the forwarding road and the stream relay share.
#pragma once

#include <chrono>
#include <string>

#include "http/error.hpp"

namespace tarnwick::server {

// Seconds since `start` on the monotonic clock.
double seconds_since(std::chrono::steady_clock::time_point start);

// The error's text with its whole cause chain.
std::string error_chain_text(const http::Error& error);

}  // namespace tarnwick::server
