/*
 * Checks http::Error and its curl helpers. curl::classify turns a curl code, plus whether the
 * transfer had connected and seen the head, into an error kind with connect and timeout flags.
 * display() gives the kind's text and the URL when there is one; debug() names the kind, URL, set
 * flags and causes. curl_cause and os_cause build causes, and Error::decode builds a decode error
 * with no URL.
 */
#include <gtest/gtest.h>

#include "http/curl_error.hpp"
#include "http/error.hpp"

namespace tarnwick::http {
namespace {

using Kind = Error::Kind;

struct ClassifyCase {
  const char* name;
  CURLcode code;
  bool head_seen;
  bool connected;
  Kind kind;
  bool connect;
  bool timeout;
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

// The same code can classify differently by phase: CURLE_OPERATION_TIMEDOUT is a connect timeout
// before connecting, a Request timeout while waiting for the head, and a Body timeout once the
// head was seen.
TEST_P(ClassifyTest, MapsCodeAndPhase) {
  const ClassifyCase& c = GetParam();
  curl::Classification got = curl::classify(c.code, c.head_seen, c.connected);
  EXPECT_EQ(got.kind, c.kind);
  EXPECT_EQ(got.connect, c.connect);
  EXPECT_EQ(got.timeout, c.timeout);
}

// Codes with no row of their own follow the phase: Request before the head, Body after it, as the
// two unlisted rows show. CURLE_UNSUPPORTED_PROTOCOL is a Builder error before connecting but a
// Request error once connected.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClassifyTest,
    ::testing::Values(
        ClassifyCase{"refused", CURLE_COULDNT_CONNECT, false, false, Kind::Request, true, false},
        ClassifyCase{"unresolved_host", CURLE_COULDNT_RESOLVE_HOST, false, false, Kind::Request, true, false},
        ClassifyCase{"unresolved_proxy", CURLE_COULDNT_RESOLVE_PROXY, false, false, Kind::Request, true, false},
        ClassifyCase{"tls_handshake", CURLE_SSL_CONNECT_ERROR, false, false, Kind::Request, true, false},
        ClassifyCase{"bad_certificate", CURLE_PEER_FAILED_VERIFICATION, false, true, Kind::Request, true, false},
        ClassifyCase{"timeout_connecting", CURLE_OPERATION_TIMEDOUT, false, false, Kind::Request, true, true},
        ClassifyCase{"timeout_waiting_for_head", CURLE_OPERATION_TIMEDOUT, false, true, Kind::Request, false, true},
        ClassifyCase{"timeout_in_body", CURLE_OPERATION_TIMEDOUT, true, true, Kind::Body, false, true},
        ClassifyCase{"malformed_url", CURLE_URL_MALFORMAT, false, false, Kind::Builder, false, false},
        ClassifyCase{"unsupported_scheme", CURLE_UNSUPPORTED_PROTOCOL, false, false, Kind::Builder, false, false},
        ClassifyCase{"unknown_version_in_answer", CURLE_UNSUPPORTED_PROTOCOL, false, true, Kind::Request, false, false},
        ClassifyCase{"bad_option", CURLE_UNKNOWN_OPTION, false, false, Kind::Builder, false, false},
        ClassifyCase{"nothing_received", CURLE_GOT_NOTHING, false, true, Kind::Request, false, false},
        ClassifyCase{"reset_before_head", CURLE_RECV_ERROR, false, true, Kind::Request, false, false},
        ClassifyCase{"reset_in_body", CURLE_RECV_ERROR, true, true, Kind::Body, false, false},
        ClassifyCase{"short_body", CURLE_PARTIAL_FILE, true, true, Kind::Body, false, false},
        ClassifyCase{"bad_encoding", CURLE_BAD_CONTENT_ENCODING, true, true, Kind::Decode, false, false},
        ClassifyCase{"redirect_loop", CURLE_TOO_MANY_REDIRECTS, false, true, Kind::Redirect, false, false},
        ClassifyCase{"unlisted_before_head", CURLE_HTTP2, false, true, Kind::Request, false, false},
        ClassifyCase{"unlisted_after_head", CURLE_HTTP2_STREAM, true, true, Kind::Body, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisplayCase {
  Kind kind;
  std::optional<std::string> url;
  const char* display;
};

// The suffix " for url (...)" appears only when a URL is given; Builder with no URL is the bare
// kind text.
TEST(ClientErrorTest, DisplayIsKindTextThenUrl) {
  const DisplayCase cases[] = {
      {Kind::Builder, std::nullopt, "builder error"},
      {Kind::Builder, "not a url", "builder error for url (not a url)"},
      {Kind::Request, "http://127.0.0.1:9/v1/chat/completions",
       "error sending request for url (http://127.0.0.1:9/v1/chat/completions)"},
      {Kind::Redirect, "http://h/", "error following redirect for url (http://h/)"},
      {Kind::Body, "http://h/", "request or response body error for url (http://h/)"},
      {Kind::Decode, std::nullopt, "error decoding response body"},
      {Kind::Upgrade, "http://h/", "error upgrading connection for url (http://h/)"},
  };
  for (const DisplayCase& c : cases) {
    Error e(c.kind, c.url, {});
    EXPECT_EQ(e.display(), c.display);
  }
}

// The URL is quoted with its inner quote escaped, the curl message loses its trailing newline, and
// the OS cause carries its errno text. False flags, an absent URL and an empty cause list are left
// out, as the second expectation shows.
TEST(ClientErrorTest, DebugFormNamesKindUrlFlagsAndCauses) {
  Error e(Kind::Request, "http://127.0.0.1:9/x\"y",
          {curl::curl_cause(CURLE_COULDNT_CONNECT, "Failed to connect\n"), curl::os_cause(111)}, true, false);
  EXPECT_EQ(e.debug(),
            "Error { kind: Request, url: \"http://127.0.0.1:9/x\\\"y\", connect: true, source: "
            "[Curl(7, \"Failed to connect\"), Os(111, \"Connection refused\")] }");
  EXPECT_EQ(Error(Kind::Body, std::nullopt, {}, false, true).debug(), "Error { kind: Body, timeout: true }");
}

// An empty or null message falls back to curl's own text for the code.
TEST(ClientErrorTest, CurlCauseFallsBackToCodeText) {
  EXPECT_EQ(curl::curl_cause(CURLE_COULDNT_CONNECT, "").display, curl_easy_strerror(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(curl::curl_cause(CURLE_COULDNT_CONNECT, nullptr).display, curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

// decode takes one cause as a display and debug pair and sets no URL; the error is Decode, not
// Body.
TEST(ClientErrorTest, DecodeCarriesNoUrlAndItsCause) {
  Error e = Error::decode({"expected value at line 1 column 1", "Json(\"expected value\")"});
  EXPECT_TRUE(e.is_decode());
  EXPECT_FALSE(e.is_body());
  EXPECT_FALSE(e.url().has_value());
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_EQ(e.causes()[0].display, "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tarnwick::http
