/*
 * Checks status_text, which gives the code, one space and its reason phrase, or "<unknown status
 * code>" when reason_phrase has none. One test pins chosen codes, including some that have no
 * phrase. The other sweeps 0 through 999 to tie both functions together, and it fixes the number
 * of phrased codes at 61.
 */
#include "llm/status.hpp"

#include <gtest/gtest.h>

namespace tarnwick::llm {
namespace {

struct StatusCase {
  std::uint16_t code;
  const char* text;
};

TEST(StatusText, CodeBlankAndPhrase) {
  const StatusCase cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {226, "226 IM Used"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Unused, unassigned and out-of-range codes have no phrase.
      {306, "306 <unknown status code>"},
      {418, "418 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  // The code is streamed on failure so a broken row is easy to find among the twenty.
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text) << c.code;
}

// Adding or dropping a phrase changes the count of 61 even when every phrase still matches its
// status_text.
TEST(StatusText, EveryRegisteredCodeHasItsPhraseOnce) {
  int with_phrase = 0;
  for (std::uint16_t code = 0; code < 1000; ++code)
    if (auto phrase = reason_phrase(code)) {
      ++with_phrase;
      EXPECT_FALSE(phrase->empty()) << code;
      EXPECT_EQ(status_text(code), std::to_string(code) + " " + std::string(*phrase));
    }
  EXPECT_EQ(with_phrase, 61);
}

}  // namespace
}  // namespace tarnwick::llm
