/*
 * Accumulates request and token counts into global counters and a per-model map, and every
 * addition saturates at the uint64 maximum instead of wrapping. The record_* methods are the entry
 * points. count_answer and add_tokens hold the steps they share. A model gets a per-model entry on
 * first use only while the total bytes of stored names stay within kMaxModelNameBytes. Past that,
 * a new model is counted in the global counters alone.
 */
#include "server/stats.hpp"

namespace tarnwick::server {

namespace {

// Saturating, so a counter at the maximum minus 1 plus 5 stays at the maximum.
void add(std::uint64_t& counter, std::uint64_t amount) { counter = saturating_add(counter, amount); }

}  // namespace

ModelStats* Stats::entry(std::string_view model) {
  if (auto it = per_model_.find(model); it != per_model_.end()) return &it->second;
  // The check subtracts instead of adding, so it cannot overflow. It relies on model_name_bytes_
  // never passing the limit, which this check itself keeps. Example: with 3 bytes left, a 4-byte
  // name gets nullptr, while a 3-byte name fills the limit exactly. Names already stored are
  // always found above this check.
  if (model.size() > kMaxModelNameBytes - model_name_bytes_) return nullptr;
  model_name_bytes_ += model.size();
  return &per_model_.emplace(std::string(model), ModelStats{}).first->second;
}

void Stats::add_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion,
                       bool counts_request) {
  if (ModelStats* e = entry(model)) {
    // Usage-only records pass false, so a request already counted when it was seen is not counted
    // again when its tokens arrive.
    if (counts_request) add(e->requests, 1);
    add(e->input_tokens, prompt);
    add(e->output_tokens, completion);
  }
}

void Stats::count_answer(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output,
                         std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  add(requests, 1);
  add(input, prompt);
  add(output, completion);
  add_tokens(model, prompt, completion, true);
}

void Stats::record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  count_answer(counters_.llm_requests, counters_.llm_input_tokens, counters_.llm_output_tokens, model, prompt,
               completion);
}

// Counts only the request. Its tokens come later through record_bypass_usage, into the same remote
// token counters that record_remote uses.
void Stats::record_bypass(std::string_view model) {
  add(counters_.remote_bypass_requests, 1);
  if (ModelStats* e = entry(model)) add(e->requests, 1);
}

void Stats::record_bypass_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  add(counters_.remote_input_tokens, prompt);
  add(counters_.remote_output_tokens, completion);
  add_tokens(model, prompt, completion, false);
}

void Stats::record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion) {
  count_answer(counters_.remote_requests, counters_.remote_input_tokens, counters_.remote_output_tokens, model,
               prompt, completion);
}

void Stats::record_remote_stream(std::string_view model) {
  add(counters_.remote_stream_requests, 1);
  if (ModelStats* e = entry(model)) add(e->stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view model) {
  add(counters_.llm_stream_requests, 1);
  if (ModelStats* e = entry(model)) add(e->stream_requests, 1);
}

// The local flag picks between the llm and remote stream token counters. Stream requests were
// counted earlier, in stream_requests.
void Stats::record_stream_usage(bool local, std::string_view model, std::uint64_t prompt,
                                std::uint64_t completion) {
  if (local) {
    add(counters_.llm_stream_input_tokens, prompt);
    add(counters_.llm_stream_output_tokens, completion);
  } else {
    add(counters_.remote_stream_input_tokens, prompt);
    add(counters_.remote_stream_output_tokens, completion);
  }
  add_tokens(model, prompt, completion, false);
}

void Stats::record_stream_mid_error() { add(counters_.remote_stream_mid_errors, 1); }

// Local answers get no per-model entry, and only the estimated input is counted.
void Stats::record_local(std::uint64_t estimate) {
  add(counters_.local_requests, 1);
  add(counters_.local_input_tokens_estimated, estimate);
}

}  // namespace tarnwick::server
