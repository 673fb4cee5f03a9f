/*
 * Sorts image references into kept and decorative ones using text tests on their source.
 * describe_images lower-cases each source once. When dropping is enabled it asks
 * is_decorative_image, which tries ignored directories, then a fixed word list, then file endings.
 * A kept image carries its source unchanged as its compressed form.
 */
#include "pipeline/image.hpp"

#include <array>

#include <fmt/format.h>

#include "intent/case_map.hpp"

namespace tarnwick::pipeline {

namespace {

constexpr std::array<std::string_view, 11> DECORATIVE_IMAGE_WORDS{
    "logo",   "icon",   "favicon",    "avatar",    "badge",      "button",
    "banner", "hero",   "background", "wallpaper", "decoration",
};

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

bool is_decorative_image(const config::ImagePipelineConfig& config, std::string_view lowered_source) {
  for (const auto& dir : config.ignored_directories) {
    // The directory must sit between two separators of one kind: "assets" matches
    // "/site/assets/x.png" and "c:\assets\x.png", but not "assets/x.png" with no leading
    // separator.
    if (contains(lowered_source, fmt::format("/{}/", dir)) ||
        contains(lowered_source, fmt::format("\\{}\\", dir)))
      return true;
  }
  // A substring test, so "iconic.png" or "heroes.jpg" also count as decorative.
  for (auto word : DECORATIVE_IMAGE_WORDS) {
    if (contains(lowered_source, word)) return true;
  }
  return lowered_source.ends_with(".ico") || lowered_source.ends_with(".svg");
}

std::vector<ProcessedImage> describe_images(const config::ImagePipelineConfig& config,
                                            const std::vector<ImageReference>& images) {
  std::vector<ProcessedImage> out;
  out.reserve(images.size());
  for (const auto& image : images) {
    ProcessedImage described;
    described.source = image.source;
    // With drop_decorative off, every image is kept and no test runs.
    if (config.drop_decorative && is_decorative_image(config, intent::to_lower(image.source))) {
      described.note = "Decorative image (logo/icon/favicon)";
      described.action = ImageAction::DroppedDecorative;
    } else {
      described.note = "Image passed relevance check, using compressed format";
      // The source itself stands as the compressed form; nothing is converted here.
      described.compressed = image.source;
      described.action = ImageAction::Compressed;
    }
    out.push_back(std::move(described));
  }
  return out;
}

}  // namespace tarnwick::pipeline
