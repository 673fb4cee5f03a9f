#include "config/config.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tarnwick::config {

std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://openrouter.ai/api/v1"; }
std::string default_endpoint() { return "http://127.0.0.1:8081/v1/chat/completions"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }
std::string default_cache_dir() { return ".cache/tarnwick"; }
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig c;
  c.require_confirmation_for = {"rm"};
  return c;
}

namespace {

namespace fs = std::filesystem;

// An error of the existence test counts as absence.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

IoError too_large() {
  return IoError{"FileTooLarge", 0, fmt::format("file is larger than {} MiB", kMaxConfigFileBytes >> 20)};
}

// How long a pipe or device may stay silent: long enough for a command behind
// "<(...)", short enough that a FIFO nobody writes does not hold start-up.
constexpr std::chrono::seconds kConfigReadIdle{5};

IoError nothing_to_read() {
  return IoError{"TimedOut", 0, fmt::format("no data for {} s", kConfigReadIdle.count())};
}

// Waits until `fd` can be read, at most until `deadline`.
std::expected<void, IoError> wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(nothing_to_read());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
}

// Opened without blocking so that a FIFO without a writer cannot hold start-up
// in open(); a pipe or device is then waited for while it yields bytes, until it
// ends or stays silent for kConfigReadIdle. Only the descriptor's own type
// decides, so nothing can be swapped in between a check and the open.
std::expected<std::string, IoError> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  auto fail = [fd](IoError error) {
    ::close(fd);
    return std::unexpected(std::move(error));
  };
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(IoError::from_errno(EISDIR));
  const bool regular = S_ISREG(st.st_mode);
  if (regular && static_cast<std::uintmax_t>(st.st_size) > kMaxConfigFileBytes) return fail(too_large());
  std::string text;
  char buffer[16384];
  auto deadline = std::chrono::steady_clock::now() + kConfigReadIdle;
  for (;;) {
    // A FIFO whose writer has not come yet polls as silent, not as ended.
    if (!regular) {
      if (auto ready = wait_readable(fd, deadline); !ready) return fail(std::move(ready.error()));
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return fail(IoError::from_errno(errno));
    if (n == 0) break;
    // The size can grow after fstat, and pipes and devices report none.
    if (text.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) return fail(too_large());
    text.append(buffer, static_cast<std::size_t>(n));
    deadline = std::chrono::steady_clock::now() + kConfigReadIdle;
  }
  ::close(fd);
  return text;
}

}  // namespace

std::optional<std::filesystem::path> user_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG rules and ignored.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / "tarnwick";
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config" / "tarnwick";
  return std::nullopt;
}

std::expected<Config, ConfigError> Config::load(std::string_view path) {
  // Only existence decides: a place that exists is used even when it cannot be read.
  fs::path given(path);
  if (entry_exists(given)) return from_file(given);
  fs::path local = fs::path("config") / "default.yaml";
  if (entry_exists(local)) return from_file(local);
  if (auto dir = user_config_dir()) {
    fs::path user = *dir / "config.yaml";
    if (entry_exists(user)) return from_file(user);
  }
  return std::unexpected(ConfigError::not_found(path));
}

std::expected<Config, ConfigError> Config::from_file(const std::filesystem::path& path) {
  auto contents = read_whole_file(path);
  if (!contents) return std::unexpected(ConfigError::file_read(std::move(contents.error())));
  if (!text::is_valid_utf8(*contents))
    return std::unexpected(ConfigError::file_read(IoError{"InvalidData", 0, "stream did not contain valid UTF-8"}));
  auto config = deserialize(*contents);
  if (!config) return std::unexpected(ConfigError::parse(std::move(config.error())));
  if (auto valid = config->validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*config);
}

std::expected<void, ConfigError> Config::validate() const {
  auto fail = [](const char* message) { return std::unexpected(ConfigError::validation(message)); };
  if (server.bind.empty()) return fail("server.bind must not be empty");
  if (llm.endpoint.empty()) return fail("llm.endpoint must not be empty");
  // Written so that NaN fails too.
  if (!(routing.confidence_threshold >= 0.0f && routing.confidence_threshold <= 1.0f))
    return fail("routing.confidence_threshold must be between 0.0 and 1.0");
  if (image_pipeline.max_dimension == 0) return fail("image_pipeline.max_dimension must be greater than 0");
  if (image_pipeline.jpeg_quality == 0 || image_pipeline.jpeg_quality > 100)
    return fail("image_pipeline.jpeg_quality must be between 1 and 100");
  return {};
}

}  // namespace tarnwick::config
