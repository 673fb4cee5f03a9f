#include "http/url.hpp"

#include <algorithm>

namespace tarnwick::http {

std::string with_path_appended(std::string_view url, std::string_view path) {
  const std::size_t rest = std::min(url.find_first_of("?#"), url.size());
  std::string out;
  out.reserve(url.size() + path.size());
  out.append(url.substr(0, rest)).append(path).append(url.substr(rest));
  return out;
}

}  // namespace tarnwick::http
