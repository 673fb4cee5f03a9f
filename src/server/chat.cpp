#include "server/chat.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "api_types/write.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "log/log.hpp"
#include "server/context.hpp"
#include "server/forward.hpp"
#include "server/log_target.hpp"
#include "server/paths.hpp"
#include "text/ascii.hpp"

namespace tarnwick::server {

namespace {

// The upstream's status and body as they came; counted, never logged.
asio::awaitable<PathResult> forward_bypass(const AppState& state, const api_types::ChatCompletionRequest& request,
                                           const std::optional<std::string>& authorization) {
  auto answer = co_await post_and_read(state.http_client(), upstream_chat_url(state.config),
                                       outgoing_headers(authorization), api_types::to_json(request));
  if (!answer) {
    const bool sent = answer.error().stage == ForwardFailure::Stage::Read;
    co_return std::unexpected(error::AppError::upstream(
        (sent ? "Failed to read upstream response: " : "Failed to call upstream: ") + answer.error().error.display()));
  }
  const UsageTokens usage = read_usage(answer->body).value_or(UsageTokens{});
  state.stats->write([&](Stats& s) {
    s.record_bypass(request.model);
    s.record_bypass_usage(request.model, usage.prompt, usage.completion);
  });
  co_return json_answer(answer->status, std::move(answer->body));
}

// Decides and runs the path of a non-streaming request.
asio::awaitable<PathResult> dispatch(const AppState& state, api_types::ChatCompletionRequest request,
                                     std::optional<std::string> authorization, bool bypass) {
  if (bypass) co_return co_await forward_bypass(state, request, authorization);
  const config::Config& config = state.config;
  if (request.model == config.llm.model) co_return co_await forward_local(state, std::move(request));

  if (auto route = fast_route(config, request.messages)) {
    const auto& c = route->classification;
    if (route->kept_conversation) {
      log::info(kTarget, "Fast routing (non-stream): intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", c.intent,
                c.confidence, route->fitted.size(), request.messages.size());
      request.messages = std::move(route->fitted);
      request.model = config.llm.model;
      co_return co_await forward_local(state, std::move(request));
    }
    // The conversation goes on to the pipeline as it came.
    log::info(kTarget,
              "Fast routing (non-stream): intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back",
              c.intent, c.confidence, request.messages.size());
  }
  co_return co_await handle_pipeline(state, std::move(request), std::move(authorization));
}

http::Response answer_of(PathResult result) {
  if (!result) return error_response(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

std::optional<FastRoute> fast_route(const config::Config& config, const std::vector<api_types::ChatMessage>& messages) {
  const auto& fast_intents = config.routing.fast_local_intents;
  if (fast_intents.empty()) return std::nullopt;
  FastRoute route;
  route.classification = intent::classify_fast(messages);
  // NaN on either side fails the comparison, so it never routes locally.
  if (!intent::intent_in_list(fast_intents, route.classification.intent) ||
      !(route.classification.confidence >= config.routing.confidence_threshold))
    return std::nullopt;
  route.fitted = fit_context(messages, local_context_limit(config.llm.max_context));
  route.kept_conversation = std::any_of(route.fitted.begin(), route.fitted.end(),
                                        [](const api_types::ChatMessage& m) { return m.role != api_types::Role::System; });
  return route;
}

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !is_plain_header_value(*value)) return std::nullopt;
  return std::string(*value);
}

bool bypass_requested(const http::Headers& headers) {
  auto value = headers.get("x-tarnwick-bypass");
  return value && text::iequals(*value, "true");
}

http::Response rejection_response(const api_types::BodyRejection& rejection) {
  http::Response response;
  response.status = static_cast<std::uint16_t>(rejection.status());
  response.headers.append("content-type", "text/plain; charset=utf-8");
  std::string text = rejection.body_text();
  TW_LOG(log::Level::Trace, "tarnwick::http", "rejecting request: status={} body={}", response.status, text);
  response.body = std::move(text);
  return response;
}

asio::awaitable<http::Response> chat_route(std::shared_ptr<const AppState> state, http::Request& request) {
  const auto content_type = request.headers().get("content-type");
  if (!content_type || !api_types::is_json_content_type(*content_type))
    co_return rejection_response(api_types::BodyRejection::unsupported_content_type());

  auto body = co_await request.read_body(api_types::MAX_REQUEST_BODY_BYTES);
  if (!body) {
    co_return rejection_response(body.error().kind == http::BodyError::Kind::TooLarge
                                     ? api_types::BodyRejection::body_too_large()
                                     : api_types::BodyRejection::body_read_failed(body.error().message));
  }

  auto decoded = api_types::read_chat_request_body(content_type, *body);
  if (!decoded) co_return rejection_response(decoded.error());
  co_return co_await chat_completions(std::move(state), request.headers(), std::move(*decoded));
}

asio::awaitable<http::Response> chat_completions(std::shared_ptr<const AppState> state,
                                                 const http::Headers& headers,
                                                 api_types::ChatCompletionRequest request) {
  std::optional<std::string> authorization = client_authorization(headers);
  state->count_request();
  const bool bypass = bypass_requested(headers);
  const bool streaming = request.stream.value_or(false);
  log::info(kTarget, "Chat completion request: model={}, messages={}, stream={}, bypass={}", request.model,
            request.messages.size(), streaming, bypass);

  // Two statements, not a conditional expression: g++ 12 miscompiles co_await inside one.
  if (streaming) co_return answer_of(co_await handle_stream(*state, std::move(request), std::move(authorization)));
  co_return answer_of(co_await dispatch(*state, std::move(request), std::move(authorization), bypass));
}

}  // namespace tarnwick::server
