/*
 * Forwards configuration UTF-8 checks to the shared text validator.
 */
#include "config/utf8.hpp"

#include "text/utf8.hpp"

namespace tarnwick::config {

bool is_valid_utf8(std::string_view bytes) { return text::is_valid_utf8(bytes); }

}  // namespace tarnwick::config
