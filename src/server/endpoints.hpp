// The small endpoints: "/v1/models", "/health" and "/stats". Each answers 200
// with one compact JSON object whose keys are in byte order at every level.
#pragma once

#include <string>

#include "http/server.hpp"
#include "server/app_state.hpp"
#include "server/stats.hpp"

namespace tarnwick::server {

// The one model the proxy names as its own: `llm.model`.
http::Response list_models(const AppState& state);
http::Response health();
// Counters, sums and four configuration values.
http::Response get_stats(const AppState& state);

// The "/stats" object for these values.
std::string stats_json(std::uint64_t requests_processed, const Stats& stats, const config::Config& config);

}  // namespace tarnwick::server
