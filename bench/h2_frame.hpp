// HTTP/2 frames written by hand, for the hostile and churn clients.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::bench {

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(payload.size() >> 16);
  out[1] = static_cast<char>(payload.size() >> 8);
  out[2] = static_cast<char>(payload.size());
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return out.append(payload);
}

}  // namespace tarnwick::bench
