#include "server/chat.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "http/header_bytes.hpp"
#include "log/log.hpp"
#include "server/answers.hpp"
#include "server/destination.hpp"
#include "server/fast_routing.hpp"
#include "server/forward.hpp"
#include "server/log_target.hpp"
#include "server/pipeline_path.hpp"
#include "text/ascii.hpp"

namespace tarnwick::server {

namespace {

using Road = Destination::Road;

// A streaming request, whatever the bypass header says: to the local server
// (its model, or fast routing) or the upstream, relayed as it comes.
asio::awaitable<PathResult> handle_stream(const AppState& state, api_types::ChatCompletionRequest request,
                                          std::optional<std::string> authorization) {
  std::string client_model = request.model;
  const bool local = routes_to_local(state.config, request, Answer::Streamed);
  co_return co_await forward_stream(state, Destination::of(state.config, local ? Road::LocalStream : Road::UpstreamStream),
                                    std::move(request), authorization, std::move(client_model));
}

// Decides and runs the road of a non-streaming request.
asio::awaitable<PathResult> dispatch(const AppState& state, api_types::ChatCompletionRequest request,
                                     std::optional<std::string> authorization, bool bypass) {
  // The upstream's status and body as they came; counted, never logged.
  if (bypass) co_return co_await forward_whole(state, Destination::of(state.config, Road::Bypass), request, authorization);
  if (routes_to_local(state.config, request, Answer::Whole))
    co_return co_await forward_whole(state, Destination::of(state.config, Road::Local), request, authorization);
  co_return co_await handle_pipeline(state, std::move(request), std::move(authorization));
}

http::Response answer_of(PathResult result) {
  if (!result) return error_response(std::move(result.error()));
  return std::move(*result);
}

// A streamed answer's transfer holds the request written anew for the
// destination until the answer ends: its charge goes with it.
class ChargedSource final : public http::BodySource {
 public:
  ChargedSource(std::unique_ptr<http::BodySource> source, http::BodyCharge charge)
      : source_(std::move(source)), charge_(std::move(charge)) {}
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next() override { return source_->next(); }

 private:
  std::unique_ptr<http::BodySource> source_;
  http::BodyCharge charge_;
};

}  // namespace

std::optional<std::string> client_authorization(const http::Headers& headers) {
  auto value = headers.get("authorization");
  if (!value || !http::is_plain_value(*value)) return std::nullopt;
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

  // The parsed request takes the place of the body text, which the server
  // counts until this returns; the copy made of it at a time (the request
  // written anew for the destination, or the messages the pipeline works on)
  // is counted here, as large as the body.
  auto copies = request.hold_copies(body->size());
  if (!copies) {
    http::Response refused;
    refused.status = 503;  // the server's own answer for no room, whatever this says
    co_return refused;
  }
  auto decoded = api_types::read_chat_request_body(content_type, *body);
  std::string().swap(*body);
  if (!decoded) co_return rejection_response(decoded.error());
  http::Response response = co_await chat_completions(std::move(state), request.headers(), std::move(*decoded));
  if (auto* source = std::get_if<std::unique_ptr<http::BodySource>>(&response.body))
    *source = std::make_unique<ChargedSource>(std::move(*source), std::move(*copies));
  co_return response;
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
