// Blocking HTTP test client on libcurl's easy API (one handle per call, so it
// is safe from any thread), plus a raw TCP socket for malformed input. Only
// 127.0.0.1 is ever contacted: other URLs fail without a connection attempt,
// and the system's proxy variables are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

namespace tarnwick::support {

enum class HttpVersion : std::uint8_t {
  Http1,               // HTTP/1.1
  Http2PriorKnowledge  // h2c without upgrade: the client preface first
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResult {
  long status = 0;     // 0 when no answer head arrived
  HeaderList headers;  // of the final answer, in order, names as received
  std::string body;    // whatever body bytes arrived, also on error
  CURLcode curl_code = CURLE_OK;
  std::string error;   // curl's error text; empty when curl_code is CURLE_OK
  long http_version = 0;  // CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_2_0, ...
  long new_connections = 0;  // connections opened for this exchange: 0 when one was reused

  bool ok() const { return curl_code == CURLE_OK; }
  // The first value of `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> header_all(std::string_view name) const;
};

struct HttpRequest {
  HttpVersion version = HttpVersion::Http1;
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;             // http://127.0.0.1:<port>/...
  // Sent as given. curl adds "Host" and "Accept: */*" unless given here; an
  // empty value removes curl's own header ("Accept" with "" sends none).
  // "Expect: 100-continue" is never sent unless asked for.
  HeaderList headers;
  std::optional<std::string> body;  // none: no body and no content-length
  std::chrono::milliseconds timeout{10'000};  // the whole exchange
  // Called with each piece of the body as it arrives; returning false aborts
  // the transfer (the client goes away: HTTP/1.1 closes, HTTP/2 resets the
  // stream), and the result then has curl_code CURLE_WRITE_ERROR.
  std::function<bool(std::string_view)> on_body;
};

HttpResult http_request(const HttpRequest& request);

// The requests one after another on one curl handle, so that each reuses the
// previous one's connection while the server keeps it open. HTTP/1.1 only:
// this curl (7.88) fails a prior-knowledge HTTP/2 request on a reused
// connection with CURLE_HTTP2; test HTTP/2 connection reuse with raw frames.
std::vector<HttpResult> http_sequence(const std::vector<HttpRequest>& requests);

// The short form: a body is sent whenever `body` is not empty.
HttpResult http_request(HttpVersion version, std::string method, std::string url, HeaderList headers = {},
                        std::string body = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A blocking TCP connection to 127.0.0.1:port for hand-written bytes.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port);  // connected() tells whether it worked
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Writes all of `bytes`; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads until `marker` is among the received bytes, the peer closes or the
  // timeout passes; returns everything received so far on this socket.
  const std::string& read_until(std::string_view marker, std::chrono::milliseconds timeout);
  // Waits up to the timeout for more bytes; false when none came or the peer closed.
  bool read_some(std::chrono::milliseconds timeout);
  // Reads until the peer closes (or resets) or the timeout passes.
  const std::string& read_until_close(std::chrono::milliseconds timeout);
  // Whether the peer has closed or reset the connection.
  bool peer_closed() const { return peer_closed_; }
  const std::string& received() const { return received_; }
  // Ends our side at once; with `reset`, with an RST instead of a FIN.
  void close(bool reset = false);

 private:
  // One wait for data up to the deadline; false when nothing more can come.
  bool read_more(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

struct RawResult {
  std::string received;
  bool closed = false;  // the peer closed or reset the connection before the timeout
  bool connected = false;
};

// Connects, sends `bytes`, then reads until the peer closes or `timeout` passes.
RawResult raw_exchange(std::uint16_t port, std::string_view bytes,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace tarnwick::support
