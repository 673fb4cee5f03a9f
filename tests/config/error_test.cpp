/*
 * Checks the three text forms of a ConfigError: display for people, debug as a quoted variant
 * form, and the optional cause text. Each Faces row pairs an error built by one of the factories
 * with its expected forms, and the row's name becomes the test name. The rows show that display
 * keeps the message raw while debug escapes quotes, backslashes and control characters, and that
 * only the rows for errors wrapping a parser or I/O error expect a cause.
 */
#include "config/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarnwick::config {
namespace {

struct Faces {
  const char* name;
  ConfigError error;
  std::string display;
  std::string debug;
  // Empty for the not_found and validation rows, which wrap no other error.
  std::optional<std::string> cause;
};

class ErrorFaces : public testing::TestWithParam<Faces> {};

TEST_P(ErrorFaces, DisplayDebugAndCause) {
  const Faces& f = GetParam();
  EXPECT_EQ(f.error.display(), f.display);
  EXPECT_EQ(f.error.debug(), f.debug);
  EXPECT_EQ(f.error.cause(), f.cause);
}

// ValidationZero builds its texts with the length-taking string constructor so the zero byte
// survives; "Invalid configuration: " is 23 bytes, plus x, zero and y gives the 26.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorFaces,
    testing::Values(
        Faces{"NotFound", ConfigError::not_found("tarnwick.yaml"),
              "Configuration file not found: tarnwick.yaml. Create one from config/default.yaml",
              "NotFound(\"Configuration file not found: tarnwick.yaml. Create one from config/default.yaml\")",
              std::nullopt},
        Faces{"NotFoundBackslashes", ConfigError::not_found("C:\\cfg\\x.yaml"),
              "Configuration file not found: C:\\cfg\\x.yaml. Create one from config/default.yaml",
              R"(NotFound("Configuration file not found: C:\\cfg\\x.yaml. Create one from config/default.yaml"))",
              std::nullopt},
        Faces{"ValidationEscapes", ConfigError::validation("a\"b\tc\nd\re\x1b\x7f"),
              "Invalid configuration: a\"b\tc\nd\re\x1b\x7f", R"(Validation("a\"b\tc\nd\re\u{1b}\u{7f}"))",
              std::nullopt},
        Faces{"ValidationZero", ConfigError::validation(std::string("x\0y", 3)),
              std::string("Invalid configuration: x\0y", 26), R"(Validation("x\0y"))", std::nullopt},
        Faces{"Parse", ConfigError::parse(yaml::Error{"server: bad", yaml::Mark{3, 5}}),
              "Failed to parse configuration: server: bad at line 3 column 5",
              R"(Parse(Error("server: bad", line: 3, column: 5)))", "server: bad at line 3 column 5"},
        Faces{"FileRead", ConfigError::file_read(IoError::from_errno(EACCES)),
              "Failed to read configuration file: Permission denied (os error 13)",
              R"(FileRead(IoError { kind: PermissionDenied, code: 13, message: "Permission denied" }))",
              "Permission denied (os error 13)"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::config
