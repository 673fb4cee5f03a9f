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

TEST(UrlForDisplay, HidesTheValuesOfQueryParametersThatNameACredential) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://host/v1?key=abc", "https://host/v1?key=***"},
      {"https://host/v1?KEY=abc", "https://host/v1?KEY=***"},
      {"https://host/v1?Token=t&Secret=s&PassWord=p&sig=x&Auth=a",
       "https://host/v1?Token=***&Secret=***&PassWord=***&sig=***&Auth=***"},
      {"https://host/v1?model=m&api_key=abc&x-auth-token=t&n=1", "https://host/v1?model=m&api_key=***&x-auth-token=***&n=1"},
      {"https://host/v1?SessionToken=t&signature=s", "https://host/v1?SessionToken=***&signature=***"},
      {"https://host/v1?key=", "https://host/v1?key="},  // an empty value hides nothing
      {"https://host/v1?key", "https://host/v1?key"},
      {"https://host/v1?key&a=1", "https://host/v1?key&a=1"},
      {"https://host/v1?key=a=b&x=1", "https://host/v1?key=***&x=1"},
      {"https://host/v1?key=abc#frag", "https://host/v1?key=***#frag"},
      {"https://host/v1?a=1&&b=2&", "https://host/v1?a=1&&b=2&"},
      {"https://host/v1?", "https://host/v1?"},
      {"https://host/v1?model=m&user=u&k=v", "https://host/v1?model=m&user=u&k=v"},
      {"https://user:pw@host:8443/v1?key=abc&q=1", "https://user:***@host:8443/v1?key=***&q=1"},
      {"https://ke:y@host/v1?x=ke", "https://ke:***@host/v1?x=ke"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(url_for_display(url), shown) << url;
}

// Separators, encoded names, fragments and the words of a name.
TEST(UrlForDisplay, JudgesEachParameterNameByItsDecodedWords) {
  const std::pair<std::string, std::string> cases[] = {
      // ";" separates as "&" does, and each separator stays as it came.
      {"https://host/v1?a=1;key=abc", "https://host/v1?a=1;key=***"},
      {"https://host/v1?key=a;b&token=c;d=1", "https://host/v1?key=***;b&token=***;d=1"},
      {"https://host/v1?a=1;;b=2;", "https://host/v1?a=1;;b=2;"},
      // Names are judged decoded and shown as written.
      {"https://host/v1?%6Bey=abc", "https://host/v1?%6Bey=***"},
      {"https://host/v1?k%65y=abc", "https://host/v1?k%65y=***"},
      {"https://host/v1?%4B%45%59=abc", "https://host/v1?%4B%45%59=***"},
      {"https://host/v1?api%5Fkey=abc", "https://host/v1?api%5Fkey=***"},
      {"https://host/v1?k%6=abc&k%=d&%zzkey=e", "https://host/v1?k%6=abc&k%=d&%zzkey=e"},  // broken escapes stay
      // The fragment's parameters are judged like the query's.
      {"https://host/cb#access_token=abc&token_type=bearer&expires_in=3600",
       "https://host/cb#access_token=***&token_type=***&expires_in=3600"},
      {"https://host/v1?a=1#key=abc", "https://host/v1?a=1#key=***"},
      {"https://host/v1?key=a#key=b;x=1", "https://host/v1?key=***#key=***;x=1"},
      {"https://host/v1#x?key=abc", "https://host/v1#x?key=***"},
      {"https://host/v1#/login?next=/home", "https://host/v1#/login?next=/home"},
      {"https://host/v1#section-2", "https://host/v1#section-2"},
      {"https://host/v1#", "https://host/v1#"},
      // Words end at "_", "-", ".", digits, any other non-letter and case changes.
      {"https://s3.example/b/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20260101&X-Amz-Date=20260101T000000Z"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=ab12",
       "https://s3.example/b/o?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=***&X-Amz-Date=20260101T000000Z"
       "&X-Amz-SignedHeaders=host&X-Amz-Signature=***"},
      {"https://host/v1?accessToken=a&APIKey=b&apikey=c&client.secret=d&key2=e&auth[user]=f",
       "https://host/v1?accessToken=***&APIKey=***&apikey=***&client.secret=***&key2=***&auth[user]=***"},
      {"https://host/v1?pwd=a&pass=b&passwd=c&jwt=d&session=e&sig=f&credential=g",
       "https://host/v1?pwd=***&pass=***&passwd=***&jwt=***&session=***&sig=***&credential=***"},
      {"https://host/v1?SESSION_ID=a&Pass-Phrase=b", "https://host/v1?SESSION_ID=***&Pass-Phrase=***"},
      // A listed word inside a longer one is no word of the name.
      {"https://host/v1?author=a&design=b&monkey=c", "https://host/v1?author=a&design=b&monkey=c"},
      {"https://host/v1?passport=a&keyboard=b&tokens=c&Authority=d&assignee=e",
       "https://host/v1?passport=a&keyboard=b&tokens=c&Authority=d&assignee=e"},
      {"https://host/v1#author=a;monkeyKing=b", "https://host/v1#author=a;monkeyKing=b"},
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
