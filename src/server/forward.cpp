#include "server/forward.hpp"

#include <algorithm>
#include <utility>

#include "api_types/helpers.hpp"
#include "error/http_error.hpp"
#include "http/header_bytes.hpp"
#include "http/url.hpp"
#include "json/reader.hpp"

namespace tarnwick::server {

bool is_plain_header_value(std::string_view value) { return http::is_plain_value(value); }

http::Headers outgoing_headers(const std::optional<std::string>& authorization) {
  http::Headers headers{{"content-type", "application/json"}};
  if (authorization) headers.append("authorization", *authorization);
  return headers;
}

std::uint64_t message_text_bytes(const std::vector<api_types::ChatMessage>& messages) {
  std::uint64_t total = 0;
  for (const auto& m : messages) total += api_types::text(m.content).size();
  return total;
}

std::string upstream_chat_url(const config::Config& config) {
  return http::with_path_appended(config.server.upstream_url, "/chat/completions");
}

asio::awaitable<std::expected<Forwarded, ForwardFailure>> post_and_read(const http::Client& client, std::string url,
                                                                        http::Headers headers, std::string body) {
  using Result = std::expected<Forwarded, ForwardFailure>;
  auto posted = co_await client.post(std::move(url), std::move(headers), std::move(body));
  if (!posted) co_return Result(std::unexpect, ForwardFailure::Stage::Send, std::move(posted.error()));
  Forwarded answer{.status = posted->status(), .headers = posted->headers(), .body = {}};
  auto bytes = co_await posted->bytes();
  if (!bytes) co_return Result(std::unexpect, ForwardFailure::Stage::Read, std::move(bytes.error()));
  answer.body = std::move(*bytes);
  co_return answer;
}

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

std::string error_chain_text(const http::Error& error) {
  return api_types::format_error_chain(error::HttpErrorChain(error));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

http::Response json_answer(std::uint16_t status, std::string body) {
  http::Response response;
  response.status = status;
  response.headers.append("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

http::Response error_response(error::AppError error) {
  error::ErrorResponse answer = std::move(error).into_response();
  http::Response response;
  response.status = answer.status;
  response.headers.append("content-type", std::move(answer.content_type));
  response.body = std::move(answer.body);
  return response;
}

}  // namespace tarnwick::server
