/*
 * Checks error::chain_of on http::Error values: walking the chain from its head through cause()
 * gives the error itself and then each of its causes in order, in display and debug form alike.
 * The head is an HttpErrorChain that still holds the original error, so its connect and timeout
 * flags stay readable.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error/http_error.hpp"
#include "http/curl_error.hpp"

namespace tarnwick::http {
namespace {

// Follows cause() from the head until it returns null, collecting one text per link, so the result
// lists the error and then its causes in order.
std::vector<std::string> links(const error::ErrorChain& chain, bool debug) {
  std::vector<std::string> out;
  for (const error::ErrorChain* link = &chain; link != nullptr; link = link->cause())
    out.push_back(debug ? link->debug() : link->display());
  return out;
}

TEST(ClientChainTest, ErrorThenEachCauseInOrder) {
  struct Case {
    Error error;
    std::vector<std::string> displays;
  };
  const Case cases[] = {
      {Error(Error::Kind::Request, "http://127.0.0.1:9/v1/chat/completions",
             {curl::curl_cause(CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 9"), curl::os_cause(111)},
             true),
       {"error sending request for url (http://127.0.0.1:9/v1/chat/completions)",
        "Failed to connect to 127.0.0.1 port 9", "Connection refused"}},
      {Error(Error::Kind::Body, "http://h/", {}), {"request or response body error for url (http://h/)"}},
      {Error::decode({"trailing characters", "Json(\"trailing characters\")"}),
       {"error decoding response body", "trailing characters"}},
  };
  for (const Case& c : cases) {
    auto chain = error::chain_of(c.error);
    EXPECT_EQ(links(*chain, false), c.displays);
    std::vector<std::string> debugs{c.error.debug()};
    for (const auto& cause : c.error.causes()) debugs.push_back(cause.debug);
    EXPECT_EQ(links(*chain, true), debugs);
  }
}

TEST(ClientChainTest, KeepsTheClientErrorReachable) {
  // The last two arguments are the connect and timeout flags, here false and true, so only
  // is_timeout() may come back set.
  auto chain = error::chain_of(Error(Error::Kind::Request, "http://h/", {}, false, true));
  auto* http = dynamic_cast<const error::HttpErrorChain*>(chain.get());
  ASSERT_NE(http, nullptr);
  EXPECT_TRUE(http->error().is_timeout());
  EXPECT_FALSE(http->error().is_connect());
}

}  // namespace
}  // namespace tarnwick::http
