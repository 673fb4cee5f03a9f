#include <algorithm>
#include <string>

#include "config/config.hpp"
#include "fuzz/targets.hpp"

namespace tarnwick::fuzz {

namespace {

// An upper bound of the lines YAML sees: LF, CR, and the bytes that begin
// NEL, LS and PS, each counted as a break, and one more: at the end of a
// text whose last line has no break the reader moves to a new line first.
std::size_t line_bound(std::string_view text) {
  return 2 + static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
           return c == '\n' || c == '\r' || c == '\xC2' || c == '\xE2';
         }));
}

}  // namespace

Fault config_fault(std::string_view bytes) {
  auto config = config::Config::deserialize(bytes);
  if (config) {
    // The rules must judge any accepted record, whatever its values.
    (void)config->validate();
    return std::nullopt;
  }
  const yaml::Error& e = config.error();
  if (e.message.empty()) return "rejected without a message";
  if (e.mark && (e.mark->line < 1 || e.mark->column < 1 || e.mark->line > line_bound(bytes) ||
                 e.mark->column > bytes.size() + 1))
    return "position outside the text: " + e.display();
  return std::nullopt;
}

bool config_accepted(std::string_view bytes) { return config::Config::deserialize(bytes).has_value(); }

}  // namespace tarnwick::fuzz
