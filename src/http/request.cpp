/*
 * Cuts a request's target at its first '?'; with none, npos keeps it whole.
 */
#include "http/server.hpp"

namespace tarnwick::http {

std::string_view Request::path() const {
  std::string_view t = target();
  return t.substr(0, t.find('?'));
}

}  // namespace tarnwick::http
