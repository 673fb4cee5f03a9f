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

// The name as the server reads it, "%6Bey" as "key". A "+" would read as a
// space, and both end a word, so it stays.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int high = s[i] == '%' && i + 2 < s.size() ? text::hex_value(s[i + 1]) : -1;
    const int low = high >= 0 ? text::hex_value(s[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Whole words only, so that "author", "design" and "monkey" stay readable.
bool is_secret_word(std::string_view word) {
  static constexpr std::array<std::string_view, 14> words = {
      "key", "apikey", "token", "secret", "password", "passwd", "pass",
      "pwd", "sig", "signature", "auth", "credential", "jwt", "session"};
  return std::find(words.begin(), words.end(), word) != words.end();
}

// A parameter's name that says its value is a credential: one of its words is.
// Words end at anything but a letter and where the case changes, as in
// "accessToken" and "APIKey".
bool names_a_secret(std::string_view raw_name) {
  const std::string name = percent_decoded(raw_name);
  std::string word;
  auto word_ends = [&word] {
    const bool secret = is_secret_word(word);
    word.clear();
    return secret;
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_letter(c)) {
      if (word_ends()) return true;
      continue;
    }
    const bool starts_word =
        !word.empty() && is_upper(c) && (is_lower(name[i - 1]) || (i + 1 < name.size() && is_lower(name[i + 1])));
    if (starts_word && word_ends()) return true;
    word += text::ascii_lower(c);
  }
  return word_ends();
}

// Appends the parameters of a query or fragment, split on "&" and ";", with
// the values of those that name a credential as "***".
void append_masked_params(std::string_view params, std::string& out) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t next = std::min(params.find_first_of("&;", begin), params.size());
    const std::string_view param = params.substr(begin, next - begin);
    const std::size_t equals = param.find('=');
    // No value, or an empty one, hides nothing.
    if (equals != std::string_view::npos && equals + 1 < param.size() && names_a_secret(param.substr(0, equals))) {
      out.append(param.substr(0, equals + 1)).append("***");
    } else {
      out.append(param);
    }
    if (next == params.size()) break;
    out += params[next];
    begin = next + 1;
  }
}

// Fragments count too: sign-in flows hand tokens back in "#access_token=...".
std::string without_param_secrets(std::string_view url) {
  const std::size_t mark = url.find_first_of("?#", authority_of(url).end);
  if (mark == std::string_view::npos) return std::string(url);
  const std::size_t fragment = url.find('#', mark);
  std::string out(url.substr(0, mark));
  out.reserve(url.size());
  if (url[mark] == '?') {
    out += '?';
    append_masked_params(url.substr(mark + 1, std::min(fragment, url.size()) - mark - 1), out);
  }
  if (fragment != std::string_view::npos) {
    out += '#';
    append_masked_params(url.substr(fragment + 1), out);
  }
  return out;
}

}  // namespace

std::string url_for_display(std::string_view url) { return without_param_secrets(without_password(url)); }

}  // namespace tarnwick::http
