/*
 * Answers the three small JSON endpoints. list_models and stats_json build objects with
 * json::Writer, writing keys by hand in byte order; health returns a fixed literal. get_stats
 * reads the processed-request count and then the Stats, each under its own lock, and renders them
 * through stats_json. The write_* helpers add derived totals that are summed with saturating_add
 * rather than stored.
 */
#include "server/endpoints.hpp"

#include <cstdint>
#include <string_view>

#include "http/url.hpp"
#include "json/writer.hpp"
#include "server/answers.hpp"

namespace tarnwick::server {

namespace {

// The "created" value is the same on every call, so the model listing never changes between calls.
constexpr std::uint64_t kModelCreated = 1'700'000'000;

// Every key below is written in byte order by hand; the tests pin the bytes.
void write_model_stats(json::Writer& w, const ModelStats& m) {
  w.begin_object();
  w.key("input_tokens").u64(m.input_tokens);
  w.key("output_tokens").u64(m.output_tokens);
  w.key("requests").u64(m.requests);
  w.key("stream_requests").u64(m.stream_requests);
  // Derived rather than stored: 100 input and 50 output tokens give 150.
  w.key("total_tokens").u64(saturating_add(m.input_tokens, m.output_tokens));
  w.end_object();
}

void write_per_model(json::Writer& w, const Stats::PerModel& per_model) {
  w.begin_object();
  // The JSON keys come out in the map's iteration order, so the byte-order promise depends on that
  // map.
  for (const auto& [name, m] : per_model) {  // the map keeps byte order
    w.key(name);
    write_model_stats(w, m);
  }
  w.end_object();
}

void write_llm(json::Writer& w, const StatsCounters& c) {
  w.begin_object();
  w.key("input_tokens").u64(c.llm_input_tokens);
  w.key("output_tokens").u64(c.llm_output_tokens);
  w.key("requests").u64(c.llm_requests);
  w.key("stream_input_tokens").u64(c.llm_stream_input_tokens);
  w.key("stream_output_tokens").u64(c.llm_stream_output_tokens);
  w.key("stream_requests").u64(c.llm_stream_requests);
  // Sums the whole-answer and streamed tokens, all four llm counters.
  w.key("total_tokens")
      .u64(saturating_add(saturating_add(c.llm_input_tokens, c.llm_output_tokens),
                          saturating_add(c.llm_stream_input_tokens, c.llm_stream_output_tokens)));
  w.end_object();
}

void write_remote(json::Writer& w, const StatsCounters& c) {
  // Computed once so total_tokens reuses them; bypass_requests and stream_mid_errors are request
  // counts and stay out of every sum.
  const std::uint64_t total_input = saturating_add(c.remote_input_tokens, c.remote_stream_input_tokens);
  const std::uint64_t total_output = saturating_add(c.remote_output_tokens, c.remote_stream_output_tokens);
  w.begin_object();
  w.key("bypass_requests").u64(c.remote_bypass_requests);
  w.key("input_tokens").u64(c.remote_input_tokens);
  w.key("output_tokens").u64(c.remote_output_tokens);
  w.key("requests").u64(c.remote_requests);
  w.key("stream_input_tokens").u64(c.remote_stream_input_tokens);
  w.key("stream_mid_errors").u64(c.remote_stream_mid_errors);
  w.key("stream_output_tokens").u64(c.remote_stream_output_tokens);
  w.key("stream_requests").u64(c.remote_stream_requests);
  w.key("total_input_tokens").u64(total_input);
  w.key("total_output_tokens").u64(total_output);
  w.key("total_tokens").u64(saturating_add(total_input, total_output));
  w.end_object();
}

}  // namespace

http::Response list_models(const AppState& state) {
  std::string body;
  json::Writer w(body);
  w.begin_object();
  // The data array always holds exactly one model object.
  w.key("data").begin_array().begin_object();
  w.key("created").u64(kModelCreated);
  w.key("id").string(state.config.llm.model);
  w.key("object").string("model");
  w.key("owned_by").string("tarnwick");
  w.end_object().end_array();
  w.key("object").string("list");
  w.end_object();
  return json_answer(200, std::move(body));
}

http::Response health() {
  // The literal is already compact with its keys in byte order; the version is fixed in the
  // string.
  return json_answer(200, R"({"service":"tarnwick","status":"healthy","version":"0.1.0"})");
}

std::string stats_json(std::uint64_t requests_processed, const Stats& stats, const config::Config& config) {
  // c refers into stats, so callers must hold the Stats lock for the whole call, as get_stats
  // does.
  const StatsCounters& c = stats.counters();
  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("image_pipeline_enabled").boolean(config.image_pipeline.enabled);
  w.key("llm");
  write_llm(w, c);
  w.key("local").begin_object();
  w.key("input_tokens_estimated").u64(c.local_input_tokens_estimated);
  w.key("requests").u64(c.local_requests);
  w.end_object();
  // Both URLs go through url_for_display before they are written.
  w.key("local_llm").string(http::url_for_display(config.llm.endpoint));
  w.key("per_model");
  write_per_model(w, stats.per_model());
  w.key("remote");
  write_remote(w, c);
  w.key("requests_processed").u64(requests_processed);
  w.key("tool_execution_enabled").boolean(config.tool_execution.enabled);
  w.key("upstream").string(http::url_for_display(config.server.upstream_url));
  w.end_object();
  return body;
}

http::Response get_stats(const AppState& state) {
  // The counter's lock is released before the Stats lock is taken.
  const std::uint64_t processed = state.requests_processed->read([](std::uint64_t n) { return n; });
  // The whole JSON body is built while the Stats read lock is held, so writers wait until
  // rendering ends.
  return json_answer(200,
      state.stats->read([&](const Stats& stats) { return stats_json(processed, stats, state.config); }));
}

}  // namespace tarnwick::server
