/*
 * Turns OS error numbers and configuration failures into the text shown to users and the debug
 * text shown to developers. IoError keeps an errno-derived kind, the code and its message.
 * ConfigError holds one of four variants and builds its display and debug strings with std::visit.
 * A FileRead or Parse variant also reports the wrapped error as its cause.
 */
#include "config/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "text/escape.hpp"

namespace tarnwick::config {

namespace {

// Maps an errno to a fixed kind name; EACCES and EPERM share PermissionDenied, and any unlisted
// code such as ENOSPC becomes Other.
std::string_view kind_of_errno(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENAMETOOLONG: return "InvalidFilename";
    case EINTR: return "Interrupted";
    case ENOMEM: return "OutOfMemory";
    case EFBIG: return "FileTooLarge";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    default: return "Other";
  }
}

// Merges several lambdas into one callable so std::visit can pick the overload for each variant
// alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduction guide: needed by compilers without aggregate deduction (clang up to 16).
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// The kind comes from kind_of_errno and the message from the generic category's text for the same
// code, so both always describe one errno.
IoError IoError::from_errno(int code) {
  return IoError{std::string(kind_of_errno(code)), code,
                 std::error_code(code, std::generic_category()).message()};
}

// A code of 0 marks a failure that is not from the OS, so no "(os error N)" suffix is added.
std::string IoError::display() const {
  if (code == 0) return message;
  return fmt::format("{} (os error {})", message, code);
}

// The code field is left out of the debug form when it is 0, matching display.
std::string IoError::debug() const {
  if (code == 0)
    return fmt::format("IoError {{ kind: {}, message: {} }}", kind, text::debug_quoted(message));
  return fmt::format("IoError {{ kind: {}, code: {}, message: {} }}", kind, code,
                     text::debug_quoted(message));
}

// The path is inserted as given, without quoting, before the hint about the default file.
ConfigError ConfigError::not_found(std::string_view path) {
  return ConfigError{NotFound{fmt::format(
      "Configuration file not found: {}. Create one from config/default.yaml", path)}};
}

std::string ConfigError::display() const {
  return std::visit(
      Overload{
          [](const FileRead& e) { return "Failed to read configuration file: " + e.error.display(); },
          [](const Parse& e) { return "Failed to parse configuration: " + e.error.display(); },
          [](const NotFound& e) { return e.message; },
          [](const Validation& e) { return "Invalid configuration: " + e.message; },
      },
      value_);
}

std::string ConfigError::debug() const {
  return std::visit(
      Overload{
          [](const FileRead& e) { return "FileRead(" + e.error.debug() + ")"; },
          [](const Parse& e) { return "Parse(" + e.error.debug() + ")"; },
          [](const NotFound& e) { return "NotFound(" + text::debug_quoted(e.message) + ")"; },
          [](const Validation& e) { return "Validation(" + text::debug_quoted(e.message) + ")"; },
      },
      value_);
}

// NotFound and Validation carry only their own message, so they give no cause.
std::optional<std::string> ConfigError::cause() const {
  if (auto* e = std::get_if<FileRead>(&value_)) return e->error.display();
  if (auto* e = std::get_if<Parse>(&value_)) return e->error.display();
  return std::nullopt;
}

}  // namespace tarnwick::config
