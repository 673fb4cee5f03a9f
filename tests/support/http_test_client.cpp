/*
 * Implements the blocking client: each curl transfer goes through perform(), which refuses
 * non-loopback URLs, resets and configures the handle, collects headers and body through two
 * callbacks sharing a Transfer, and afterwards clears options that point into its own stack frame.
 * http_request uses a fresh handle per call, while http_sequence keeps one handle so curl can
 * reuse the connection. RawSocket wraps a blocking socket whose reads all go through read_more,
 * which appends into one growing buffer and remembers when the peer closed; raw_exchange chains
 * connect, send and read-until-close.
 */
#include "support/http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tarnwick::support {

namespace {

// Only A to Z are folded, so "Content-Type" equals "content-type", while any other byte must match
// exactly; strings of different lengths never match.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Tests must never leave the machine: only http://127.0.0.1[:port]/... passes.
bool is_loopback_url(std::string_view url) {
  constexpr std::string_view prefix = "http://127.0.0.1";
  if (!url.starts_with(prefix)) return false;
  std::string_view rest = url.substr(prefix.size());
  return rest.empty() || rest.front() == ':' || rest.front() == '/';
}

// The user data of both callbacks; both pointers refer to objects in perform() and are used only
// during curl_easy_perform.
struct Transfer {
  const HttpRequest* request;
  HttpResult* result;
};

// curl calls this once per head line, the status line and the blank closing line included; the
// blank line has no colon and is skipped.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer head (after 1xx ones): keep only the final one's headers.
    t.result->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t.result->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Returning anything less than size * count would make curl abort the transfer.
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view piece(data, size * count);
  t.result->body.append(piece);
  // The piece is appended before on_body runs, so body also holds the piece that led to the abort.
  if (t.request->on_body && !t.request->on_body(piece)) return 0;  // curl aborts the transfer
  return piece.size();
}

}  // namespace

// Linear scan in received order, so a repeated header yields its first value.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResult::header_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) values.push_back(v);
  }
  return values;
}

namespace {

HttpResult perform(CURL* curl, const HttpRequest& request) {
  HttpResult result;
  // Checked before the handle is touched, so no connection is ever attempted for such a URL.
  if (!is_loopback_url(request.url)) {
    result.curl_code = CURLE_URL_MALFORMAT;
    result.error = "test client only talks to http://127.0.0.1: " + request.url;
    return result;
  }
  // Clears the options a previous request set on the same handle in http_sequence, while the
  // handle keeps its open connections for reuse.
  curl_easy_reset(curl);

  Transfer transfer{&request, &result};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // An empty proxy string turns proxies off, the ones named by environment variables included.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which matters when tests run transfers on
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, request.version == HttpVersion::Http2PriorKnowledge
                                                   ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                   : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // Setting POSTFIELDS makes curl send a POST with this body; curl does not copy the bytes, and
    // request.body outlives the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    // Other methods with a body, e.g. PUT, keep the body and only replace the method name.
    if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  curl_slist* header_list = nullptr;
  bool expect_given = false;
  for (const auto& [name, value] : request.headers) {
    expect_given = expect_given || ascii_iequals(name, "expect");
    // "Name:" with nothing after it removes curl's own header of that name.
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // An empty "Expect:" drops curl's own "Expect: 100-continue", so a body is sent at once instead
  // of after a wait for the server.
  if (!expect_given) header_list = curl_slist_append(header_list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);

  result.curl_code = curl_easy_perform(curl);
  if (result.curl_code != CURLE_OK) {
    result.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(result.curl_code);
  }
  // status stays 0 when no answer head arrived.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &result.http_version);
  // NUM_CONNECTS counts connections opened for this transfer, 0 when an existing one was reused.
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &result.new_connections);
  // The handle outlives this call: it must not keep pointers into it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  // Freed only after CURLOPT_HTTPHEADER no longer refers to the list.
  curl_slist_free_all(header_list);
  return result;
}

CURL* new_handle() {
  static std::once_flag global_init;
  // curl_global_init must run once before any handle exists; call_once ensures that across
  // threads.
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

HttpResult init_failure() {
  HttpResult result;
  result.curl_code = CURLE_FAILED_INIT;
  result.error = "curl_easy_init failed";
  return result;
}

}  // namespace

HttpResult http_request(const HttpRequest& request) {
  CURL* curl = new_handle();
  if (curl == nullptr) return init_failure();
  HttpResult result = perform(curl, request);
  curl_easy_cleanup(curl);
  return result;
}

std::vector<HttpResult> http_sequence(const std::vector<HttpRequest>& requests) {
  std::vector<HttpResult> results;
  CURL* curl = new_handle();
  // When no handle could be made, every request still gets its own failure result, so results
  // always has one entry per request.
  for (const auto& request : requests) results.push_back(curl != nullptr ? perform(curl, request) : init_failure());
  if (curl != nullptr) curl_easy_cleanup(curl);
  return results;
}

HttpResult http_request(HttpVersion version, std::string method, std::string url, HeaderList headers,
                        std::string body, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.version = version;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  // An empty body means none, so no Content-Length is sent.
  if (!body.empty()) request.body = std::move(body);
  request.timeout = timeout;
  return http_request(request);
}

RawSocket::RawSocket(std::uint16_t port) {
  // SOCK_CLOEXEC keeps the descriptor out of child processes started by exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On a failed connect fd_ stays -1, so connected() reports false and every other call returns at
  // once.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
}

RawSocket::~RawSocket() { close(); }

bool RawSocket::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Partial writes loop on the rest; a zero or an error other than EINTR ends with false.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

bool RawSocket::read_more(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || peer_closed_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(left.count()));
  // An interrupted poll returns true so the caller's loop retries with the time that is left.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  char buffer[16 * 1024];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0 && errno == EINTR) return true;
  // Zero means an orderly close and a negative value e.g. a reset; both set peer_closed_, so later
  // reads stop at once.
  if (n <= 0) {
    peer_closed_ = true;
    return false;
  }
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

const std::string& RawSocket::read_until(std::string_view marker, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The whole buffer is searched each time, so a marker split over two reads is still found.
  while (received_.find(marker) == std::string::npos && read_more(deadline)) {
  }
  return received_;
}

bool RawSocket::read_some(std::chrono::milliseconds timeout) {
  return read_more(std::chrono::steady_clock::now() + timeout);
}

const std::string& RawSocket::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_more(deadline)) {
  }
  return received_;
}

void RawSocket::close(bool reset) {
  if (fd_ < 0) return;
  if (reset) {
    // Linger on with a zero timeout makes close() send an RST and drop unsent data.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  ::close(fd_);
  fd_ = -1;
}

RawResult raw_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawSocket socket(port);
  RawResult result;
  result.connected = socket.connected();
  if (!result.connected) return result;
  // The send result is not checked: whatever the peer sent back is still read and reported.
  socket.send(bytes);
  socket.read_until_close(timeout);
  result.received = socket.received();
  result.closed = socket.peer_closed();
  return result;
}

}  // namespace tarnwick::support
