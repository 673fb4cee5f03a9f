#include "http/url.hpp"

#include <algorithm>

namespace tarnwick::http {

namespace {

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A letter, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_letter(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

// Offsets of the authority ("user:password@host:port") within the URL; a URL
// without "scheme://" starts with it.
struct Authority {
  std::size_t begin = 0;
  std::size_t end = 0;
  // Where the host starts: after the last '@', or `begin` without one.
  std::size_t host = 0;
};

Authority authority_of(std::string_view url) {
  Authority a;
  const std::size_t sep = url.find("://");
  if (sep != std::string_view::npos && is_scheme(url.substr(0, sep))) a.begin = sep + 3;
  a.end = std::min(url.find_first_of("/?#", a.begin), url.size());
  const std::size_t at = url.substr(a.begin, a.end - a.begin).rfind('@');
  a.host = at == std::string_view::npos ? a.begin : a.begin + at + 1;
  return a;
}

}  // namespace

std::string with_path_appended(std::string_view url, std::string_view path) {
  const std::size_t rest = std::min(url.find_first_of("?#"), url.size());
  std::string out;
  out.reserve(url.size() + path.size());
  out.append(url.substr(0, rest)).append(path).append(url.substr(rest));
  return out;
}

std::string_view url_host(std::string_view url) {
  const Authority a = authority_of(url);
  std::string_view host_port = url.substr(a.host, a.end - a.host);
  if (host_port.starts_with('[')) return host_port.substr(0, std::min(host_port.find(']') + 1, host_port.size()));
  return host_port.substr(0, host_port.find(':'));
}

std::string url_for_display(std::string_view url) {
  const Authority a = authority_of(url);
  if (a.host == a.begin) return std::string(url);  // no user information
  const std::size_t colon = url.substr(a.begin, a.host - 1 - a.begin).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  const std::size_t password = a.begin + colon + 1;
  const std::size_t at = a.host - 1;
  if (password == at) return std::string(url);  // an empty password hides nothing
  std::string out(url.substr(0, password));
  out += "***";
  out.append(url.substr(at));
  return out;
}

}  // namespace tarnwick::http
