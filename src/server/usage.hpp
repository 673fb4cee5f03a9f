// The token numbers a whole chat answer reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::server {

struct UsageTokens {
  std::uint64_t prompt = 0;
  std::uint64_t completion = 0;
};

// usage.prompt_tokens and usage.completion_tokens of a JSON body, each 0 unless
// a non-negative integer; none when the body is not one JSON value.
std::optional<UsageTokens> read_usage(std::string_view body);

}  // namespace tarnwick::server
