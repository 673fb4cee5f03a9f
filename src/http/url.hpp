// The few things the proxy reads in a URL's text without parsing it whole:
// where its path ends, its host, and its form fit for records and answers.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::http {

// `url` with `path` added to its path: before the query or fragment when it
// has one, else at the end; the slashes as they come.
std::string with_path_appended(std::string_view url, std::string_view path);

// The URL's host: no scheme (any letter case), user information or port. An
// IPv6 literal keeps its brackets.
std::string_view url_host(std::string_view url);

// The URL as it may be shown or logged: the password of its user information
// and the value of each query or fragment parameter (split on "&" and ";")
// whose percent-decoded name has a word such as "key", "token", "pwd" or
// "credential" replaced by "***", the rest unchanged. Words end at anything but
// a letter and at case changes: "api_key", "accessToken", "X-Amz-Credential".
std::string url_for_display(std::string_view url);

}  // namespace tarnwick::http
