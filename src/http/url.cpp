#include "http/url.hpp"

#include <algorithm>
#include <array>

#include "text/ascii.hpp"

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

namespace {

// The password of the user information as "***".
std::string without_password(std::string_view url) {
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

// A query parameter's name that says its value is a credential.
bool names_a_secret(std::string_view name) {
  static constexpr std::array<std::string_view, 6> words = {"key", "token", "secret", "password", "sig", "auth"};
  const std::string lower = text::ascii_lowered(name);
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

// The values of such parameters as "***"; the fragment is no query.
std::string without_query_secrets(std::string_view url) {
  const std::size_t mark = url.find_first_of("?#", authority_of(url).end);
  if (mark == std::string_view::npos || url[mark] != '?') return std::string(url);
  const std::size_t end = std::min(url.find('#', mark), url.size());
  std::string out(url.substr(0, mark + 1));
  std::size_t begin = mark + 1;
  for (;;) {
    const std::size_t next = std::min(url.find('&', begin), end);
    const std::string_view param = url.substr(begin, next - begin);
    const std::size_t equals = param.find('=');
    // No value, or an empty one, hides nothing.
    if (equals != std::string_view::npos && equals + 1 < param.size() && names_a_secret(param.substr(0, equals))) {
      out.append(param.substr(0, equals + 1)).append("***");
    } else {
      out.append(param);
    }
    if (next == end) break;
    out += '&';
    begin = next + 1;
  }
  out.append(url.substr(end));
  return out;
}

}  // namespace

std::string url_for_display(std::string_view url) { return without_query_secrets(without_password(url)); }

}  // namespace tarnwick::http
