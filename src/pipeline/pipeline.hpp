// Pipeline: preprocessing of a chat request on the pipeline path. Classifies
// the latest user message (LLM first, keywords as fallback), routes it, then
// plans workspace commands or compresses the context, and describes images.
// Built once per application state; read-only and shared by request tasks.
#pragma once

#include <expected>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api_types/types.hpp"
#include "config/config.hpp"
#include "error/app_error.hpp"
#include "intent/classifier.hpp"
#include "intent/intent.hpp"
#include "intent/routing.hpp"
#include "pipeline/commands.hpp"
#include "pipeline/image.hpp"
#include "runtime/workers.hpp"

namespace tarnwick::pipeline {

namespace asio = boost::asio;

struct PipelineResult {
  intent::IntentClassification classification;
  // Compressed when the request goes upstream; unchanged copies when answered here.
  std::vector<api_types::ChatMessage> messages;
  std::vector<ProcessedImage> images;
  std::vector<PlannedCommand> commands;  // only for LOCAL_ONLY
  bool local = false;                    // route == LOCAL_ONLY
  intent::RoutingDecision route = intent::RoutingDecision::REMOTE_ONLY;
};

class Pipeline {
 public:
  // Fails only when the classifier's LLM client cannot be built.
  static std::expected<Pipeline, error::AppError> create(runtime::Workers workers, config::Config config);

  // Never fails in practice: a failed LLM classification is logged and
  // replaced by the keyword classification. Its only wait is that LLM call.
  asio::awaitable<std::expected<PipelineResult, error::AppError>> process(
      std::vector<api_types::ChatMessage> messages, std::vector<ImageReference> images) const;

  // User messages cut to `text-compression.max-files-in-listing` lines, as plain text.
  std::vector<api_types::ChatMessage> compress_context(const std::vector<api_types::ChatMessage>& messages) const;

  const config::Config& config() const { return config_; }
  const intent::IntentClassifier& classifier() const { return classifier_; }

 private:
  Pipeline(config::Config config, intent::IntentClassifier classifier);

  config::Config config_;
  intent::IntentClassifier classifier_;
  config::ImagePipelineConfig image_config_;
  config::ToolExecutionConfig tool_config_;
  config::TextCompressionConfig text_compression_;
};

}  // namespace tarnwick::pipeline
