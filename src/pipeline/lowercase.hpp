// Unicode lower-case mapping of UTF-8 text (full mappings, root locale).
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::pipeline {

std::string lowercase(std::string_view text);

}  // namespace tarnwick::pipeline
