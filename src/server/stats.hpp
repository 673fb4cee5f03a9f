// Stats: what the chat paths did, per destination and per model name, held in
// memory from start to end of the process. Callers hold the write lock of the
// state's Guarded<Stats> around each update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>

namespace tarnwick::server {

// a + b, stuck at the largest value instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return b > max - a ? max : a + b;
}

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t stream_requests = 0;

  bool operator==(const ModelStats&) const = default;
};

// The sixteen destination counters.
struct StatsCounters {
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t remote_bypass_requests = 0;
  std::uint64_t remote_stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  bool operator==(const StatsCounters&) const = default;
};

class Stats {
 public:
  // Byte order of the names (std::string compares as unsigned char).
  using PerModel = std::map<std::string, ModelStats, std::less<>>;

  // Model names are client text: past this many name bytes in total, new
  // names are no longer kept, so a client cannot grow the map without end.
  // Names already held keep being counted.
  static constexpr std::size_t kMaxModelNameBytes = std::size_t{1} << 20;

  void record_llm(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_bypass(std::string_view model);
  void record_bypass_usage(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_remote(std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_remote_stream(std::string_view model);
  void record_llm_stream(std::string_view model);
  void record_stream_usage(bool local, std::string_view model, std::uint64_t prompt, std::uint64_t completion);
  void record_stream_mid_error();
  void record_local(std::uint64_t estimate);

  const StatsCounters& counters() const { return counters_; }
  const PerModel& per_model() const { return per_model_; }
  // The total byte length of the names in per_model().
  std::size_t model_name_bytes() const { return model_name_bytes_; }

 private:
  // The entry of `model`, created zeroed when absent and the names still fit;
  // null when a new name no longer fits.
  ModelStats* entry(std::string_view model);
  // A counted answer: one request and its tokens, in the given counters and the entry.
  void count_answer(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output, std::string_view model,
                    std::uint64_t prompt, std::uint64_t completion);
  void add_tokens(std::string_view model, std::uint64_t prompt, std::uint64_t completion,
                  bool counts_request);

  StatsCounters counters_;
  PerModel per_model_;
  std::size_t model_name_bytes_ = 0;
};

}  // namespace tarnwick::server
