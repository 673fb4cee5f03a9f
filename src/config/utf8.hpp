// Strict UTF-8 validation of the configuration file's bytes and of text
// options given on the command line.
#pragma once

#include <string_view>

namespace tarnwick::config {

// Rejects overlong forms, surrogates and code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tarnwick::config
