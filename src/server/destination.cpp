/*
 * Describes each forwarding road once. Upstream roads post to the upstream URL with
 * "/chat/completions" added and pass the client's authorization. Local roads post to llm.endpoint
 * without it. Each road also fixes its log labels and the counter it feeds.
 */
#include "server/destination.hpp"

#include "http/url.hpp"

namespace tarnwick::server {

std::string upstream_chat_url(const config::Config& config) {
  return http::with_path_appended(config.server.upstream_url, "/chat/completions");
}

Destination Destination::of(const config::Config& config, Road road) {
  // `llm.endpoint` is used as configured, with no path added; the client's
  // authorization is for the upstream alone.
  switch (road) {
    case Road::Bypass:
      return {upstream_chat_url(config), false, true, "", "", Counter::Bypass};
    case Road::Pipeline:
      return {upstream_chat_url(config), false, true, "Non-stream connect failed", "", Counter::Remote};
    case Road::Local:
      return {config.llm.endpoint, true, false, "Local LLM failed", "Local LLM complete", Counter::Llm};
    case Road::UpstreamStream:
      return {upstream_chat_url(config), false, true, "Stream connect failed", "", Counter::RemoteStream};
    case Road::LocalStream:
      return {config.llm.endpoint, true, false, "Local LLM stream failed", "", Counter::LlmStream};
  }
  // Reached only for a Road value outside the five cases, giving an empty URL and default fields.
  return {};
}

}  // namespace tarnwick::server
