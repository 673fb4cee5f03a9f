/*
 * Reads, adds and removes the fields of a header list kept in arrival order; every name is
 * compared with iequals, and reads hand back views into the stored values.
 */
#include "http/headers.hpp"

#include "text/ascii.hpp"

#include <algorithm>

namespace tarnwick::http {

using text::iequals;

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Header& h : list_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Header& h : list_)
    if (iequals(h.name, name)) out.emplace_back(h.value);
  return out;
}

void Headers::append(std::string name, std::string value) {
  list_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removing first drops every field matching the name, so only the one appended next remains.
  remove(name);
  append(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // erase_if keeps the remaining fields in their order.
  std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

}  // namespace tarnwick::http
