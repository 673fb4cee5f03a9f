// Which records pass: built once from a comma-separated directive such as
// "tarnwick=debug,warn".
#pragma once

#include "log/level.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::log {

class Filter {
 public:
  // A filter that shows nothing.
  Filter() = default;

  // Items are a level name (any letter case, "off" included) for every target,
  // "target=level", or a bare target that enables every level for targets
  // beginning with it. Empty items are skipped. Nullopt when an item is
  // neither a level nor a valid target, or has no level name after "=".
  static std::optional<Filter> parse(std::string_view directive);

  // parse(), falling back to "info" when the directive does not parse.
  static Filter from_directive(std::string_view directive);

  // The most specific item whose target begins the record's target decides;
  // a record that no item matches is not shown.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Item {
    std::string target;     // empty: every target
    std::uint8_t max = 0;   // 0 = off, else the most verbose Level shown
  };
  void add(std::string target, std::uint8_t max);

  std::vector<Item> items_;  // longest target first
};

}  // namespace tarnwick::log
