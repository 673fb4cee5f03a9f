#include "server/usage.hpp"

#include "json/reader.hpp"

namespace tarnwick::server {

namespace {

std::uint64_t token_count(const json::Value::Object& usage, std::string_view key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  if (const auto* i = it->second.if_int64()) return *i >= 0 ? static_cast<std::uint64_t>(*i) : 0;
  if (const auto* u = it->second.if_uint64()) return *u;
  return 0;
}

}  // namespace

std::optional<UsageTokens> read_usage(std::string_view body) {
  auto value = json::parse_value(body);
  if (!value) return std::nullopt;
  UsageTokens tokens;
  if (const auto* object = value->if_object()) {
    auto usage = object->find("usage");
    if (usage != object->end()) {
      if (const auto* u = usage->second.if_object()) {
        tokens.prompt = token_count(*u, "prompt_tokens");
        tokens.completion = token_count(*u, "completion_tokens");
      }
    }
  }
  return tokens;
}

}  // namespace tarnwick::server
