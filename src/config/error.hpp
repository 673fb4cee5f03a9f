// ConfigError: why the configuration could not be found, read, parsed or accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "yaml/error.hpp"

namespace tarnwick::config {

// An I/O failure: reading the configuration file, or binding the listener.
struct IoError {
  std::string kind;     // NotFound, PermissionDenied, IsADirectory, InvalidData, AddrInUse, Other, ...
  int code = 0;         // errno, or 0 when the failure is not an OS error
  std::string message;  // the OS's text, or our own for non-OS failures

  // From an errno value.
  static IoError from_errno(int code);

  std::string display() const;
  std::string debug() const;
  bool operator==(const IoError&) const = default;
};

class ConfigError {
 public:
  struct FileRead { IoError error; };
  struct Parse { yaml::Error error; };
  struct NotFound { std::string message; };
  struct Validation { std::string message; };
  using Value = std::variant<FileRead, Parse, NotFound, Validation>;

  ConfigError(Value value) : value_(std::move(value)) {}

  static ConfigError file_read(IoError error) { return ConfigError{FileRead{std::move(error)}}; }
  static ConfigError parse(yaml::Error error) { return ConfigError{Parse{std::move(error)}}; }
  // NotFound for the path as it was given to Config::load.
  static ConfigError not_found(std::string_view path);
  static ConfigError validation(std::string message) {
    return ConfigError{Validation{std::move(message)}};
  }

  const Value& value() const { return value_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(value_); }

  // "Failed to read configuration file: ...", "Invalid configuration: ...", ...
  std::string display() const;
  // The variant name with the held value's debug form in parentheses,
  // e.g. Validation("server.bind must not be empty").
  std::string debug() const;
  // The display text of the wrapped error (FileRead, Parse); none otherwise.
  std::optional<std::string> cause() const;

 private:
  Value value_;
};

}  // namespace tarnwick::config
