// The proxy's whole configuration: eight sections read once at start-up from one
// YAML file and read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/error.hpp"
#include "yaml/error.hpp"

namespace tarnwick::config {

// Field defaults of the text and list keys; each call builds a fresh value.
std::string default_bind();
std::string default_upstream_url();
std::string default_endpoint();
std::string default_model();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();
std::string default_cache_dir();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();

// Member initialisers are the field defaults (a key missing from a present
// section); section_default() is the record for a missing section.

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  bool sanitize_tools = false;

  static ServerConfig section_default() { return {}; }
  bool operator==(const ServerConfig&) const = default;
};

struct LlmConfig {
  std::string endpoint = default_endpoint();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;

  static LlmConfig section_default() { return {}; }
  bool operator==(const LlmConfig&) const = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;

  static RoutingConfig section_default() { return {}; }
  bool operator==(const RoutingConfig&) const = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  static TextCompressionConfig section_default() { return {}; }
  bool operator==(const TextCompressionConfig&) const = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();

  static ImagePipelineConfig section_default() { return {}; }
  bool operator==(const ImagePipelineConfig&) const = default;
};

struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  // Empty as a field default; the section default asks confirmation for "rm".
  std::vector<std::string> require_confirmation_for;

  static ToolExecutionConfig section_default();
  bool operator==(const ToolExecutionConfig&) const = default;
};

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();

  static CacheConfig section_default() { return {}; }
  bool operator==(const CacheConfig&) const = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;

  static LoggingConfig section_default() { return {}; }
  bool operator==(const LoggingConfig&) const = default;
};

// The largest configuration file read; no real one comes near it, and it keeps
// an endless or growing file from eating memory.
inline constexpr std::size_t kMaxConfigFileBytes = 16 * 1024 * 1024;

struct Config {
  ServerConfig server = ServerConfig::section_default();
  LlmConfig llm = LlmConfig::section_default();
  RoutingConfig routing = RoutingConfig::section_default();
  TextCompressionConfig text_compression = TextCompressionConfig::section_default();
  ImagePipelineConfig image_pipeline = ImagePipelineConfig::section_default();
  ToolExecutionConfig tool_execution = ToolExecutionConfig::section_default();
  CacheConfig cache = CacheConfig::section_default();
  LoggingConfig logging = LoggingConfig::section_default();

  bool operator==(const Config&) const = default;

  // A deep copy; the record owns all its texts and lists.
  Config clone() const { return *this; }

  // Finds the file (the given path, then config/default.yaml in the working
  // directory, then config.yaml in the per-user folder) and reads it.
  static std::expected<Config, ConfigError> load(std::string_view path);
  // Reads, maps and validates one file: a regular file, or a pipe or device
  // read to its end. A folder, more than kMaxConfigFileBytes, or a pipe or
  // device silent for 5 s fails as FileRead.
  static std::expected<Config, ConfigError> from_file(const std::filesystem::path& path);
  // Maps the YAML text onto a Config.
  static std::expected<Config, yaml::Error> deserialize(std::string_view text);
  // The first of the value rules that fails, as a Validation error.
  std::expected<void, ConfigError> validate() const;
};

// $XDG_CONFIG_HOME/tarnwick, else $HOME/.config/tarnwick; none when neither is set.
std::optional<std::filesystem::path> user_config_dir();

}  // namespace tarnwick::config
