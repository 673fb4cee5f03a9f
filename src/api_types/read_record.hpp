// The reading rules shared by every record and field type: scalars with
// their type faults, optionals, lists, and records in object or array form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "api_types/read.hpp"

namespace tarnwick::api_types::detail {

bool read_field(json::Reader& r, std::string& out);
bool read_field(json::Reader& r, float& out);
bool read_field(json::Reader& r, std::uint32_t& out);
bool read_field(json::Reader& r, std::uint64_t& out);
bool read_field(json::Reader& r, bool& out);
bool read_field(json::Reader& r, json::Value& out);

template <typename T>
bool read_field(json::Reader& r, T& out)
  requires requires { api_types::read(r, out); }
{
  return api_types::read(r, out);
}

template <typename T>
bool read_field(json::Reader& r, std::optional<T>& out);
template <typename T>
bool read_field(json::Reader& r, std::vector<T>& out);

template <typename T>
bool read_field(json::Reader& r, std::optional<T>& out) {
  if (r.peek() == 'n') return r.read_null();
  T v{};
  if (!read_field(r, v)) return false;
  out = std::move(v);
  return true;
}

template <typename T>
bool read_field(json::Reader& r, std::vector<T>& out) {
  if (r.peek() != '[') return r.fail_invalid_type("a sequence");
  return r.read_elements([&](std::uint64_t i) {
    // Lists are mostly short: skip the first doublings.
    if (i == 0) out.reserve(4);
    return read_field(r, out.emplace_back());
  });
}

// Key comparison for short keys: the first byte rules most candidates out
// before a full compare.
inline bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || (a[0] == b[0] && a.substr(1) == b.substr(1)));
}

struct RecordInfo {
  std::string_view name;                  // "ChatMessage"
  std::span<const std::string_view> keys;  // in declaration order
  std::uint32_t required;                 // bit i: field i is required
};

bool read_record_impl(json::Reader& r, const RecordInfo& info, void* field,
                      bool (*call)(json::Reader&, void*, std::size_t));

// Reads a record in object or array form; field(r, i) reads the value of
// field i and returns false on a fault.
template <typename F>
bool read_record(json::Reader& r, const RecordInfo& info, F&& field) {
  return read_record_impl(r, info, &field, [](json::Reader& rd, void* f, std::size_t i) -> bool {
    return (*static_cast<std::remove_reference_t<F>*>(f))(rd, i);
  });
}

}  // namespace tarnwick::api_types::detail
