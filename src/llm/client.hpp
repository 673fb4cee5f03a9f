// LlmClient: the pipeline's own client of the local LLM server, used to ask
// it for one non-streaming completion (the intent classification).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "http/client.hpp"
#include "runtime/workers.hpp"

namespace tarnwick::llm {

namespace asio = boost::asio;

// The settings of LlmClient's HTTP client: the overall timeout of
// `timeout_secs`, the answer limit, and the idle limit of its pool.
http::ClientSettings client_settings(const config::LlmConfig& config, std::size_t answer_limit);

class LlmClient {
 public:
  // Its HTTP client, with the overall timeout of `timeout_secs`, one per
  // worker, so that each request's call stays on its thread. A longer answer
  // than `answer_limit` fails as a broken one does.
  static std::expected<LlmClient, error::AppError> create(runtime::Workers workers, config::LlmConfig config,
                                                          std::size_t answer_limit = http::kAnswerLimit);

  // Called on a worker thread, as every request task runs: the call takes
  // that worker's client.
  asio::awaitable<std::expected<api_types::ChatCompletionResponse, error::AppError>> complete(
      std::vector<api_types::ChatMessage> messages, std::optional<std::vector<api_types::Tool>> tools,
      std::optional<std::string> system_prompt) const;

  const config::LlmConfig& config() const { return config_; }

 private:
  LlmClient(config::LlmConfig config, http::ClientSet clients)
      : config_(std::move(config)), clients_(std::move(clients)) {}

  config::LlmConfig config_;
  http::ClientSet clients_;
};

}  // namespace tarnwick::llm
