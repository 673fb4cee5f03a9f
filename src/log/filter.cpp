/*
 * Parses a directive into items kept longest target first, so enabled can stop at the first prefix
 * match, which is the most specific one. An empty target matches every target. For example,
 * "tarnwick=debug,warn" gives a "tarnwick" item with level 4 followed by an empty-target item with
 * level 2.
 */
#include "log/filter.hpp"

#include "text/ascii.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace tarnwick::log {

namespace {

// A bare target shows every level up to Trace.
constexpr std::uint8_t kAll = static_cast<std::uint8_t>(Level::Trace);

// The most verbose level shown for a level word, 0 for "off"; nullopt for no level word.
std::optional<std::uint8_t> level_word(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 6> kWords{{
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}}};
  for (const auto& [name, max] : kWords) {
    if (text::iequals(word, name)) return max;
  }
  return std::nullopt;
}

// Module paths and names: letters, digits, '_', '-', '.', ':' and any non-ASCII text.
bool valid_target(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // isalnum gets an unsigned char, as it requires; every byte from 0x80 up passes, so UTF-8 text
    // is accepted.
    return c >= 0x80 || std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
  });
}

}  // namespace

void Filter::add(std::string target, std::uint8_t max) {
  // A later item for the same target replaces the earlier one.
  auto same = std::ranges::find(items_, target, &Item::target);
  if (same != items_.end()) {
    same->max = max;
    return;
  }
  // Inserting before the first shorter target keeps items longest first, with equal lengths in the
  // order given: "a" then "bc" gives ["bc", "a"].
  auto at = std::ranges::find_if(items_, [&](const Item& i) { return i.target.size() < target.size(); });
  items_.insert(at, Item{std::move(target), max});
}

std::optional<Filter> Filter::parse(std::string_view directive) {
  Filter filter;
  while (true) {
    auto comma = directive.find(',');
    auto item = directive.substr(0, comma);
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto max = level_word(item)) {
          // A level word alone sets the empty-target item, the default for everything else.
          filter.add({}, *max);
        } else if (valid_target(item)) {
          filter.add(std::string(item), kAll);
        } else {
          return std::nullopt;
        }
      } else {
        auto target = item.substr(0, eq);
        auto max = level_word(item.substr(eq + 1));
        // An empty target fails valid_target, so "=debug" is rejected, and so is "x=" for its
        // missing level.
        if (!max || !valid_target(target)) return std::nullopt;
        filter.add(std::string(target), *max);
      }
    }
    if (comma == std::string_view::npos) break;
    directive.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_directive(std::string_view directive) {
  if (auto filter = parse(directive)) return std::move(*filter);
  // "info" always parses, so the dereference holds.
  return *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& item : items_) {
    // A byte-wise prefix test: "tarnwick" also matches "tarnwick2". With the example items, a
    // debug record from "tarnwick::llm" is shown and one from "hyper" is not.
    if (target.starts_with(item.target)) return static_cast<std::uint8_t>(level) <= item.max;
  }
  // Reached only when no item has an empty target.
  return false;
}

}  // namespace tarnwick::log
