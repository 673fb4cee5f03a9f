// The image stage: describes each image reference as kept (in compressed
// form) or dropped as decorative. No image data is read or changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace tarnwick::pipeline {

// An image as a request refers to it: its path or URL.
struct ImageReference {
  std::string source;
};

enum class ImageAction : std::uint8_t {
  Compressed,          // kept, to be sent in compressed form
  DroppedDecorative,   // logo, icon and the like
};

struct ProcessedImage {
  std::string source;  // as given, not lower-cased
  std::string note;
  std::optional<std::string> ocr_text;  // reserved for text read from the image; never filled yet
  std::optional<std::string> caption;   // reserved for a vision caption; never filled yet
  std::optional<std::string> compressed;
  ImageAction action = ImageAction::Compressed;

  friend bool operator==(const ProcessedImage&, const ProcessedImage&) = default;
};

// Whether a lower-cased source looks decorative: under an ignored directory
// (names used as configured), holding a decorative word, or an .ico/.svg.
bool is_decorative_image(const config::ImagePipelineConfig& config, std::string_view lowered_source);

// One description per reference, in order.
std::vector<ProcessedImage> describe_images(const config::ImagePipelineConfig& config,
                                            const std::vector<ImageReference>& images);

}  // namespace tarnwick::pipeline
