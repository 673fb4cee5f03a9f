// The log target of every record the chat paths write.
#pragma once

#include <string_view>

namespace tarnwick::server {

inline constexpr std::string_view kTarget = "tarnwick::server";

}  // namespace tarnwick::server
