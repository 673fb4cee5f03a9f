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

// The top-level "usage" member of one JSON value, the last one where it is
// repeated: whether it is an object, and each of its token numbers that is a
// non-negative integer; and whether the last top-level "choices" is an empty
// array.
struct UsageFields {
  bool object = false;
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> completion;
  bool no_choices = false;
};

// None when the text is not one JSON value. Allocates nothing on the way.
std::optional<UsageFields> scan_usage(std::string_view text);

// usage.prompt_tokens and usage.completion_tokens of a JSON body, each 0 unless
// a non-negative integer; none when the body is not one JSON value.
std::optional<UsageTokens> read_usage(std::string_view body);

}  // namespace tarnwick::server
