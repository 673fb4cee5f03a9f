#include "pipeline/lowercase.hpp"

#include <climits>
#include <memory>

#include <unicode/ucasemap.h>

namespace tarnwick::pipeline {

std::string lowercase(std::string_view text) {
  // ICU takes int32_t lengths; such a text is far beyond any request body.
  if (text.empty() || text.size() > INT32_MAX / 2) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);

  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t written = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                                 text.data(), static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // A few mappings grow the text; `written` is the length needed.
      out.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) break;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return std::string(text);
}

}  // namespace tarnwick::pipeline
