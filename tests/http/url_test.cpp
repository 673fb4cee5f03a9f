#include "http/url.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "http/error.hpp"

namespace tarnwick::http {
namespace {

TEST(UrlForDisplay, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:key@api.example.com/v1", "https://user:***@api.example.com/v1"},
      {"HTTP://u:k@127.0.0.1:8000/v1?x=1", "HTTP://u:***@127.0.0.1:8000/v1?x=1"},
      {"https://user:p@ss@host/v1", "https://user:***@host/v1"},  // up to the last "@" of the authority
      {"https://:key@host", "https://:***@host"},
      {"https://host/v1?user=a:b@c", "https://host/v1?user=a:b@c"},  // a query is no user information
      {"https://user@host/v1", "https://user@host/v1"},
      {"https://user:@host/v1", "https://user:@host/v1"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"u:k@host/v1", "u:***@host/v1"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown) << url;
}

TEST(UrlForDisplay, ErrorsShowTheUrlWithoutItsPassword) {
  const Error error(Error::Kind::Request, "http://u:s3cret@127.0.0.1:9/v1/chat/completions", {});
  EXPECT_EQ(error.display(), "error sending request for url (http://u:***@127.0.0.1:9/v1/chat/completions)");
  EXPECT_EQ(error.debug(), R"(Error { kind: Request, url: "http://u:***@127.0.0.1:9/v1/chat/completions" })");
}

}  // namespace
}  // namespace tarnwick::http
