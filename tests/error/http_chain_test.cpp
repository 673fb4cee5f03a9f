// The one-line chain text of real HTTP client failures, as the failure
// records of the forwarding paths write it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/detached.hpp>

#include "api_types/helpers.hpp"
#include "error/http_error.hpp"
#include "http/client.hpp"

namespace tarnwick::error {
namespace {

namespace asio = boost::asio;

// The separator that format_error_chain puts between links.
const std::string arrow = " \xE2\x86\x92 ";

// Splits chain text on the separator. Text without one gives a single part, and a trailing
// separator gives an empty last part, which the caller rejects.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Each later search starts just past the previous separator.
  for (std::size_t at = text.find(arrow); at != std::string::npos; at = text.find(arrow, start)) {
    out.push_back(text.substr(start, at - start));
    start = at + arrow.size();
  }
  out.push_back(text.substr(start));
  return out;
}

// A port on 127.0.0.1 where nobody listens.
std::uint16_t closed_port() {
  // Binding port 0 lets the system pick a free port. The acceptor closes when the function
  // returns, so nothing listens there afterwards.
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// Runs one POST on a fresh io_context until it completes and returns the client's failure.
http::Error failed_post(const std::string& url) {
  asio::io_context ioc;
  auto client = http::Client::build(ioc.get_executor(), {});
  EXPECT_TRUE(client.has_value());
  std::optional<http::Error> failure;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        http::Headers headers{{"content-type", "application/json"}};
        auto result = co_await client->post(url, std::move(headers), std::string("{}"));
        if (!result) failure = std::move(result.error());
      },
      asio::detached);
  // run returns once the coroutine has finished, because nothing else is queued.
  ioc.run();
  EXPECT_TRUE(failure.has_value()) << url;
  // If the post unexpectedly succeeded, the failure was already flagged above; a bare Request
  // error is returned so the caller still has a value.
  return failure.value_or(http::Error(http::Error::Kind::Request, std::nullopt, {}));
}

TEST(HttpChainText, RealClientFailuresOpenWithTheirDisplayTextThenEachCause) {
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  struct Case {
    const char* name;
    std::string url;
    std::string first;
    std::size_t links;
    std::string last;  // empty: any non-empty text
  };
  // The refused case includes the chosen port in both the URL and the expected first link.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1/chat/completions";
  // The links field counts the separator-joined parts: refused has 3, and the builder errors have
  // 2.
  const Case cases[] = {
      {"refused", refused, "error sending request for url (" + refused + ")", 3, "Connection refused"},
      {"not_a_url", "not a url", "builder error for url (not a url)", 2, ""},
      {"other_scheme", "ftp://127.0.0.1/x", "builder error for url (ftp://127.0.0.1/x)", 2,
       "URL scheme is not http or https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Error e = failed_post(c.url);
    std::string text = api_types::format_error_chain(*chain_of(e));
    std::vector<std::string> parts = split(text);
    ASSERT_EQ(parts.size(), c.links) << text;
    EXPECT_EQ(parts.front(), c.first);
    // The first link is always the error's own display text.
    EXPECT_EQ(parts.front(), e.display());
    for (const auto& part : parts) EXPECT_FALSE(part.empty()) << text;
    if (!c.last.empty()) {
      EXPECT_EQ(parts.back(), c.last);
    }
  }
}

// The URL appears in parentheses after the kind's text; explicit causes follow in order, each
// after a separator; a decode error carries no URL.
TEST(HttpChainText, ExactLayoutOfTheLinks) {
  struct Case {
    http::Error error;
    std::string text;
  };
  const Case cases[] = {
      {http::Error(http::Error::Kind::Body, "http://127.0.0.1:1/x", {}),
       "request or response body error for url (http://127.0.0.1:1/x)"},
      {http::Error(http::Error::Kind::Request, "http://127.0.0.1:1/x", {{"A", "A"}, {"B", "B"}}),
       "error sending request for url (http://127.0.0.1:1/x) \xE2\x86\x92 A \xE2\x86\x92 B"},
      {http::Error::decode({"trailing characters", "Json"}), "error decoding response body \xE2\x86\x92 trailing characters"},
  };
  for (const Case& c : cases) EXPECT_EQ(api_types::format_error_chain(*chain_of(c.error)), c.text);
}

}  // namespace
}  // namespace tarnwick::error
