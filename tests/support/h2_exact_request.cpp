/*
 * Sends one HTTP/2 request over a RawSocket by driving an nghttp2 client session in memory: the
 * session serializes the connection preface, a SETTINGS frame and a HEADERS frame built from the
 * caller's fields, and the loop writes those bytes to the socket and feeds back whatever arrives.
 * Two callbacks record the answer's ":status" and the close of the request's stream into an
 * Exchange passed as the session's user data. The loop ends when that stream closes, the deadline
 * passes, a send fails, no more bytes come, or nghttp2 rejects the input.
 */
#include "support/h2_exact_request.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace tarnwick::support {

namespace {

// State shared with the callbacks; stream holds the id nghttp2_submit_request returned, and a
// non-positive value there means the submission failed and the loop never runs.
struct Exchange {
  std::int32_t stream = 0;
  std::optional<int> status;
  bool ended = false;
};

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
  auto& exchange = *static_cast<Exchange*>(p);
  // Only the request's own stream counts.
  if (frame->hd.stream_id != exchange.stream) return 0;
  if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
    exchange.status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
  auto& exchange = *static_cast<Exchange*>(p);
  if (id == exchange.stream) exchange.ended = true;
  return 0;
}

}  // namespace

std::optional<int> h2_exact_request(std::uint16_t port, const HeaderList& fields, std::chrono::milliseconds timeout) {
  RawSocket socket(port);
  if (!socket.connected()) return std::nullopt;
  Exchange exchange;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // With HTTP messaging checks off, nghttp2 neither validates nor reorders the pseudo-headers, so
  // the fields go out exactly as given.
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new2(&session, callbacks, &exchange, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) {
    // The name and value pointers refer to the caller's strings in fields, which stay alive for
    // the whole call.
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  // No priority spec and no data provider: the HEADERS frame carries END_STREAM, so the request
  // has no body.
  exchange.stream = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), nullptr, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t fed = 0;
  while (exchange.stream > 0 && !exchange.ended && std::chrono::steady_clock::now() < deadline) {
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    bool sent = true;
    // mem_send hands out pending output chunk by chunk until none is left; each chunk is written
    // out in full before the next.
    while (sent && (n = nghttp2_session_mem_send(session, &data)) > 0)
      sent = socket.send(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
    if (!sent) break;
    const bool more = socket.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    // received() keeps every byte ever read, so fed marks how much nghttp2 has already seen and
    // only the new tail is passed on.
    const std::string_view fresh = std::string_view(socket.received()).substr(fed);
    fed += fresh.size();
    if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(fresh.data()), fresh.size()) < 0 ||
        !more)
      break;
  }
  nghttp2_session_del(session);
  // A status that arrived is returned even if the stream never ended before the loop stopped.
  return exchange.status;
}

}  // namespace tarnwick::support
