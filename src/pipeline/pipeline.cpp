/*
 * Runs a chat request through the processing stages and reports what each decided. process
 * classifies intent, falling back to the fast classifier when the LLM call fails, and asks the
 * classifier for a route. It then either plans local commands and keeps the messages, or
 * compresses them for the upstream. Images are described only when enabled, and the config
 * sections taken at construction feed each stage.
 */
#include "pipeline/pipeline.hpp"

#include <chrono>

#include "log/log.hpp"
#include "pipeline/compress.hpp"

namespace tarnwick::pipeline {

namespace {
constexpr std::string_view kTarget = "tarnwick::pipeline";
}  // namespace

Pipeline::Pipeline(config::Config config, intent::IntentClassifier classifier)
    : config_(std::move(config)),
      classifier_(std::move(classifier)),
      image_config_(config_.image_pipeline),
      tool_config_(config_.tool_execution),
      text_compression_(config_.text_compression) {}

std::expected<Pipeline, error::AppError> Pipeline::create(runtime::Workers workers, config::Config config) {
  // A failed classifier is returned as the error, and no Pipeline is made.
  auto classifier = intent::IntentClassifier::create(std::move(workers), config.llm, config.routing);
  if (!classifier) return std::unexpected(std::move(classifier.error()));
  return Pipeline(std::move(config), std::move(*classifier));
}

std::vector<api_types::ChatMessage> Pipeline::compress_context(
    const std::vector<api_types::ChatMessage>& messages) const {
  // The line limit passed is the text compression's max_files_in_listing value.
  return pipeline::compress_context(messages, text_compression_.max_files_in_listing);
}

asio::awaitable<std::expected<PipelineResult, error::AppError>> Pipeline::process(
    std::vector<api_types::ChatMessage> messages, std::vector<ImageReference> images) const {
  const auto started = std::chrono::steady_clock::now();
  log::info(kTarget, "Stage 1: Intent Classification");

  PipelineResult result;
  // A failure comes back as an error value, which triggers the fallback below rather than ending
  // the request.
  auto classified = co_await classifier_.classify_with_llm(messages);
  if (classified) {
    result.classification = std::move(*classified);
  } else {
    log::warn(kTarget, "LLM classification failed: {}, falling back to fast classifier",
              classified.error().to_string());
    result.classification = intent::classify_fast(messages);
  }

  result.route = classifier_.decide_route(result.classification);
  // Only LOCAL_ONLY counts as local; every other route goes through compression.
  result.local = result.route == intent::RoutingDecision::LOCAL_ONLY;
  if (result.local) {
    result.commands = maybe_plan_commands(tool_config_, result.classification, messages);
    // Local requests keep their messages unchanged; compression applies only to upstream routes.
    result.messages = std::move(messages);
  } else {
    log::info(kTarget, "Stage 2-4: Context Compression & Prompt Engineering");
    result.messages = compress_context(messages);
  }

  // When images are disabled or absent, result.images keeps its default value.
  if (config_.image_pipeline.enabled && !images.empty()) {
    log::info(kTarget, "Stage 5-8: Image Processing ({} images)", images.size());
    result.images = describe_images(image_config_, images);
  }

  // steady_clock measures elapsed time, so wall-clock adjustments do not skew the figure.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log::info(kTarget, "Pipeline completed in {}ms, intent={}, route={}", elapsed.count(), result.classification.intent,
            result.route);
  co_return result;
}

}  // namespace tarnwick::pipeline
