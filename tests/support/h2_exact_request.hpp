// One HTTP/2 request (prior knowledge, no body) whose header block holds
// exactly the given fields, pseudo-headers included and in order, sent by an
// nghttp2 client session with its HTTP checks off, so that the server sees
// combinations a browser or curl would not send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "support/http_test_client.hpp"

namespace tarnwick::support {

// The answer's ":status", or none when the connection or stream ended without one.
std::optional<int> h2_exact_request(std::uint16_t port, const HeaderList& fields,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarnwick::support
