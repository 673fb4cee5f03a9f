// A request head for the tests' nghttp2 client sessions: the pseudo-headers
// for `path`, then `extra`, as the name/value list nghttp2_submit_request
// takes. The entries point into the object's own strings, so it neither
// copies nor moves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "support/http_test_client.hpp"

namespace tarnwick::http::test {

class RequestFields {
 public:
  RequestFields(std::string_view path, bool post, const support::HeaderList& extra)
      : fields_{{":method", post ? "POST" : "GET"},
                {":scheme", "http"},
                {":authority", "127.0.0.1"},
                {":path", std::string(path)}} {
    fields_.insert(fields_.end(), extra.begin(), extra.end());
    for (auto& [name, value] : fields_) {
      nva_.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                      name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
  }
  RequestFields(const RequestFields&) = delete;
  RequestFields& operator=(const RequestFields&) = delete;

  const nghttp2_nv* data() const { return nva_.data(); }
  std::size_t size() const { return nva_.size(); }

 private:
  support::HeaderList fields_;
  std::vector<nghttp2_nv> nva_;
};

}  // namespace tarnwick::http::test
