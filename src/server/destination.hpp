// Where the chat handler forwards a request, described once for each road:
// the URL, whether the client's authorization goes along, the labels of the
// records written there, and the counter the road feeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace tarnwick::server {

struct Destination {
  enum class Road : std::uint8_t {
    Bypass,          // non-streaming, to the upstream, as decoded
    Pipeline,        // non-streaming, to the upstream after the pipeline
    Local,           // non-streaming, to the local LLM server
    UpstreamStream,  // streamed, to the upstream
    LocalStream,     // streamed, to the local LLM server
  };

  // Where an answer's tokens go (or, for a stream, the request itself).
  enum class Counter : std::uint8_t {
    Bypass,        // record_bypass and record_bypass_usage; an answer that is no JSON counts 0 tokens
    Remote,        // record_remote, only when the answer is JSON
    Llm,           // record_llm, only when the answer is JSON
    RemoteStream,  // record_remote_stream, before sending
    LlmStream,     // record_llm_stream, before sending
  };

  std::string url;
  bool local = false;               // the local LLM server; else the upstream
  bool with_authorization = false;  // the client's authorization goes along
  // Leads the record of a send that failed; none is written when empty.
  std::string_view failure_label;
  // Leads the record of an answer read whole; none is written when empty.
  std::string_view completion_label;
  Counter counter = Counter::Remote;

  static Destination of(const config::Config& config, Road road);
};

// `server.upstream-url` with "/chat/completions" added to its path (before a
// query or fragment), slashes as they come.
std::string upstream_chat_url(const config::Config& config);

}  // namespace tarnwick::server
