// Heap allocations per "/health" request on the server's side, over HTTP/1.1
// and HTTP/2 (prior knowledge), and per bypass chat request (HTTP/1.1, 1 KB
// both ways, to a fake upstream on a thread of its own): the proxy's router
// served in-process on one io_context thread, as one worker of the proxy
// serves it, and a blocking client on another thread sending keep-alive
// requests one at a time on one connection. Only allocations made on the server's thread during the
// counted requests are counted; the warm-up lets caches and buffers settle.
//
//   alloc_bench [-w WARMUP=1000] [-n REQUESTS=10000] [-s SITES=0] [-p PROTOCOL]
//
// -p runs one protocol only (http1, http2, http1-chat), as for counting the
// system calls of the server's thread under strace.
//
// Counted: every call of the global operator new (all its forms, replaced
// here) and every malloc, calloc, realloc, aligned_alloc and posix_memalign
// (interposed here), which C libraries (nghttp2) and Asio's recycling
// allocator call directly. Operator new allocates through malloc, so "heap"
// includes "new". Under AddressSanitizer malloc is left alone and only
// operator new is counted ("malloc_counted=no"): measure a Release build.
//
// With -s, one more run per protocol (at most 1000 requests) samples the call
// stack of each allocation and prints the SITES most frequent sites per
// request: by allocating call and callers, and by the innermost frame in the
// proxy's sources (src/). Build with -g for file and line.
//
// Prints a line per protocol for people, then one "result:" line per
// protocol of key=value pairs for scripts. The goals are printed beside the
// figures; missing them does not fail the run.
#include <dlfcn.h>
#include <sys/socket.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "http/server.hpp"
#include "log/setup.hpp"
#include "server/app_state.hpp"
#include "server/router.hpp"

// --- counting ------------------------------------------------------------------

namespace {

// Set on the server's thread only; initial-exec TLS of the program, so
// reading it allocates nothing.
thread_local bool on_server_thread = false;
// Inside a replaced operator new: its malloc is not a call of its own for sampling.
thread_local bool in_new = false;
// Inside sample_stack: whatever the unwinder allocates is not sampled again.
thread_local bool in_sample = false;
std::atomic<bool> counting{false};
std::atomic<bool> sampling{false};
std::atomic<std::uint64_t> heap_calls{0};
std::atomic<std::uint64_t> new_calls{0};
std::atomic<std::uint64_t> heap_bytes{0};

constexpr int stack_depth = 32;
struct Sample {
  std::array<void*, stack_depth> frames{};
  int depth = 0;
  const char* function = "";  // the allocating function that was called
};
// Reserved before sampling starts: recording a sample never allocates.
std::vector<Sample> samples;

bool counted() { return on_server_thread && counting.load(std::memory_order_relaxed); }

// The two innermost frames are this function and the allocating function.
[[gnu::noinline]] void sample_stack(const char* function) {
  if (!on_server_thread || in_sample || !sampling.load(std::memory_order_relaxed) ||
      samples.size() == samples.capacity())
    return;
  in_sample = true;
  std::array<void*, stack_depth + 2> frames;
  int n = backtrace(frames.data(), static_cast<int>(frames.size()));
  in_sample = false;
  Sample sample;
  sample.function = function;
  sample.depth = std::max(0, n - 2);
  std::copy_n(frames.begin() + 2, sample.depth, sample.frames.begin());
  samples.push_back(sample);
}

void note_heap(std::size_t size, const char* function) {
  if (counted()) {
    heap_calls.fetch_add(1, std::memory_order_relaxed);
    heap_bytes.fetch_add(size, std::memory_order_relaxed);
  }
  if (!in_new) sample_stack(function);
}

// AddressSanitizer calls malloc before its shadow memory exists, and would
// then see its own allocations freed behind its back: under it, only
// operator new is counted.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool counts_malloc = false;
#else
constexpr bool counts_malloc = true;

// --- the allocator underneath: the next malloc after this program's -----------

using MallocFn = void* (*)(std::size_t);
using CallocFn = void* (*)(std::size_t, std::size_t);
using ReallocFn = void* (*)(void*, std::size_t);
using FreeFn = void (*)(void*);
using AlignedAllocFn = void* (*)(std::size_t, std::size_t);
using PosixMemalignFn = int (*)(void**, std::size_t, std::size_t);

MallocFn next_malloc = nullptr;
CallocFn next_calloc = nullptr;
ReallocFn next_realloc = nullptr;
FreeFn next_free = nullptr;
AlignedAllocFn next_aligned_alloc = nullptr;
PosixMemalignFn next_posix_memalign = nullptr;

// What dlsym itself allocates while the functions are looked up.
alignas(std::max_align_t) char bootstrap[64 * 1024];
std::size_t bootstrap_used = 0;
bool resolving = false;

bool from_bootstrap(const void* p) {
  return p >= static_cast<const void*>(bootstrap) && p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

void* bootstrap_alloc(std::size_t size) {
  const std::size_t step = alignof(std::max_align_t);
  std::size_t rounded = (size + step - 1) / step * step;
  if (bootstrap_used + rounded > sizeof bootstrap) return nullptr;
  void* p = bootstrap + bootstrap_used;
  bootstrap_used += rounded;
  return p;  // static storage: already zero
}

template <typename Fn>
Fn next_symbol(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// False while the look-up is under way (a call from inside dlsym).
bool resolved() {
  if (next_free != nullptr) return true;
  if (resolving) return false;
  resolving = true;
  next_malloc = next_symbol<MallocFn>("malloc");
  next_calloc = next_symbol<CallocFn>("calloc");
  next_realloc = next_symbol<ReallocFn>("realloc");
  next_aligned_alloc = next_symbol<AlignedAllocFn>("aligned_alloc");
  next_posix_memalign = next_symbol<PosixMemalignFn>("posix_memalign");
  next_free = next_symbol<FreeFn>("free");
  resolving = false;
  if (next_free == nullptr) std::abort();
  return true;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
  if (!resolved()) return bootstrap_alloc(size);
  note_heap(size, "malloc");
  return next_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
  if (!resolved()) return bootstrap_alloc(count * size);
  note_heap(count * size, "calloc");
  return next_calloc(count, size);
}

void* realloc(void* p, std::size_t size) {
  if (!resolved()) return bootstrap_alloc(size);
  if (from_bootstrap(p)) {
    void* moved = malloc(size);
    if (moved != nullptr) {
      const auto left = static_cast<std::size_t>(bootstrap + sizeof bootstrap - static_cast<char*>(p));
      std::memcpy(moved, p, std::min(size, left));
    }
    return moved;
  }
  note_heap(size, "realloc");
  return next_realloc(p, size);
}

void free(void* p) {
  if (p == nullptr || from_bootstrap(p)) return;
  if (resolved()) next_free(p);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (!resolved()) return nullptr;
  note_heap(size, "aligned_alloc");
  return next_aligned_alloc(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (!resolved()) return ENOMEM;
  note_heap(size, "posix_memalign");
  return next_posix_memalign(out, alignment, size);
}

}  // extern "C"

namespace {
#endif

// --- operator new and delete -------------------------------------------------------

void* aligned(std::size_t size, std::size_t alignment) {
  void* p = nullptr;
  if (posix_memalign(&p, std::max(alignment, sizeof(void*)), size) != 0) return nullptr;
  return p;
}

[[gnu::always_inline]] inline void* counted_new(std::size_t size, std::size_t alignment, bool nothrow) {
  if (counted()) new_calls.fetch_add(1, std::memory_order_relaxed);
  // Without malloc interposed, the new is the heap call.
  if (counts_malloc) {
    sample_stack("operator new");
  } else {
    note_heap(size, "operator new");
  }
  in_new = true;
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t) ? aligned(size, alignment) : std::malloc(size);
  in_new = false;
  if (p == nullptr && !nothrow) throw std::bad_alloc();
  return p;
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return counted_new(n, plain, false); }
void* operator new[](std::size_t n) { return counted_new(n, plain, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n, plain, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_new(n, plain, true); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_new(n, static_cast<std::size_t>(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(n, static_cast<std::size_t>(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return counted_new(n, static_cast<std::size_t>(a), true);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

// --- clients ---------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
using namespace tarnwick;

// Keep-alive requests one after another on one blocking connection; each
// returns false when the answer was not a complete 200.
class Client {
 public:
  virtual ~Client() = default;
  bool connected() const { return socket_.is_open(); }
  // One request and its whole answer.
  virtual bool exchange() = 0;

 protected:
  explicit Client(std::uint16_t port) {
    boost::system::error_code ec;
    socket_.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) socket_.close(ec);
  }
  bool send_all(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes), ec);
    return !ec;
  }
  // Zero when the connection is gone.
  std::size_t receive_some(void* into, std::size_t size) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into, size), ec);
    return ec ? 0 : n;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
};

class Http1Client final : public Client {
 public:
  Http1Client(std::uint16_t port, std::string request) : Client(port), request_(std::move(request)) {}

  bool exchange() override {
    if (!send_all(request_)) return false;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    std::string_view head(buffer_.data(), head_end);
    constexpr std::string_view length_field = "\r\ncontent-length: ";
    std::size_t at = head.find(length_field);
    if (!head.starts_with("HTTP/1.1 200 ") || at == std::string_view::npos) return false;
    std::size_t length = 0;
    const char* digits = head.data() + at + length_field.size();
    std::from_chars(digits, head.data() + head.size(), length);
    const std::size_t total = head_end + 4 + length;
    while (buffer_.size() < total) {
      if (!fill()) return false;
    }
    buffer_.erase(0, total);
    return length > 0;
  }

 private:
  bool fill() {
    char chunk[4096];
    std::size_t n = receive_some(chunk, sizeof chunk);
    buffer_.append(chunk, n);
    return n > 0;
  }

  std::string request_;
  std::string buffer_;
};

// An nghttp2 client session over the blocking socket.
class Http2Client final : public Client {
 public:
  explicit Http2Client(std::uint16_t port) : Client(port), authority_(fmt::format("127.0.0.1:{}", port)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Client() override { nghttp2_session_del(session_); }

  bool exchange() override {
    std::string method = ":method", get = "GET", scheme = ":scheme", http = "http", authority = ":authority",
                path = ":path", target = "/health";
    const nghttp2_nv nva[] = {nv(method, get), nv(scheme, http), nv(authority, authority_), nv(path, target)};
    status_ok_ = false;
    body_bytes_ = 0;
    closed_ = false;
    if (nghttp2_submit_request(session_, nullptr, nva, std::size(nva), nullptr, nullptr) < 0) return false;
    while (!closed_) {
      if (!send_pending() || !receive()) return false;
    }
    return status_ok_ && body_bytes_ > 0 && send_pending();
  }

 private:
  static nghttp2_nv nv(std::string& name, std::string& value) {
    return {reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
            value.size(), NGHTTP2_NV_FLAG_NONE};
  }
  bool send_pending() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!send_all(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) return false;
    }
  }
  bool receive() {
    std::uint8_t chunk[16 * 1024];
    std::size_t n = receive_some(chunk, sizeof chunk);
    return n > 0 && nghttp2_session_mem_recv(session_, chunk, n) == static_cast<ssize_t>(n);
  }

  static Http2Client& self(void* p) { return *static_cast<Http2Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      self(p).status_ok_ = std::string_view(reinterpret_cast<const char*>(value), valuelen) == "200";
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len, void* p) {
    self(p).body_bytes_ += len;
    return 0;
  }
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void* p) {
    self(p).closed_ = true;
    return 0;
  }

  nghttp2_session* session_ = nullptr;
  std::string authority_;
  bool status_ok_ = false;
  std::size_t body_bytes_ = 0;
  bool closed_ = false;
};

// --- the fake upstream -----------------------------------------------------------------

// A fixed chat answer of about 1 KB with its usage, on 127.0.0.1 (an
// OS-picked port), keep-alive, one thread per connection: its allocations
// are not the server's.
class FakeUpstream {
 public:
  FakeUpstream() : acceptor_(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}) {
    const std::string body = fmt::format(
        R"({{"id":"chatcmpl-alloc","object":"chat.completion","created":1700000000,"model":"m","choices":[{{"index":0,)"
        R"("message":{{"role":"assistant","content":"{}"}},"finish_reason":"stop"}}],)"
        R"("usage":{{"prompt_tokens":250,"completion_tokens":200,"total_tokens":450}}}})",
        std::string(800, 'a'));
    answer_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body);
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The proxy may still hold its connections open: they are shut down here.
  ~FakeUpstream() {
    boost::system::error_code ec;
    acceptor_.cancel(ec);
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& c : connections_) c.join();
  }
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      open_.push_back(socket.native_handle());
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(s); });
    }
  }
  // Heads and Content-Length bodies, each answered with the fixed answer.
  void serve(asio::ip::tcp::socket& socket) {
    std::string in;
    char chunk[16 * 1024];
    for (;;) {
      const std::size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        constexpr std::string_view field = "content-length: ";
        std::string head = in.substr(0, head_end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (std::size_t at = head.find(field); at != std::string::npos)
          std::from_chars(head.data() + at + field.size(), head.data() + head.size(), length);
        if (in.size() >= head_end + 4 + length) {
          in.erase(0, head_end + 4 + length);
          boost::system::error_code ec;
          asio::write(socket, asio::buffer(answer_), ec);
          if (ec) return;
          continue;
        }
      }
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      if (ec) return;
      in.append(chunk, n);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string answer_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// --- the server ----------------------------------------------------------------------

// The router of the proxy on 127.0.0.1 (an OS-picked port), served by one
// io_context on one thread: the allocations of that thread are the server's.
class Server {
 public:
  explicit Server(std::uint16_t upstream_port) : acceptor_(io_) {
    config::Config config;
    config.server.bind = "127.0.0.1:0";
    // The chat requests bypass the local server; nothing listens on port 9.
    config.server.upstream_url = fmt::format("http://127.0.0.1:{}/v1", upstream_port);
    config.llm.endpoint = "http://127.0.0.1:9/v1/chat/completions";
    log::Settings settings;
    settings.directive = config.logging.level;
    settings.console_fd = 2;
    if (auto logging = log::setup(settings); !logging) {
      fmt::print(stderr, "logging: {}\n", logging.error());
    }
    auto created = server::AppState::create(io_.get_executor(), std::move(config));
    if (!created) {
      fmt::print(stderr, "the application state could not be built: {}\n", created.error().debug());
      std::exit(1);
    }
    auto state = std::make_shared<const server::AppState>(std::move(created->first));
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    http::ServerOptions options;
    options.connection_executor = io_.get_executor();
    asio::co_spawn(io_, http::serve(acceptor_, server::build_router(std::move(state)), options), asio::detached);
    thread_ = std::thread([this] {
      on_server_thread = true;
      io_.run();
    });
  }
  ~Server() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Returns once the server's thread has run everything posted before, so
  // what it recorded until then can be read.
  void sync() {
    std::promise<void> done;
    asio::post(io_, [&done] { done.set_value(); });
    done.get_future().wait();
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// --- runs ------------------------------------------------------------------------------

struct Options {
  std::uint64_t warmup = 1000;
  std::uint64_t requests = 10000;
  std::size_t sites = 0;
  std::string_view only;  // one protocol's name, or all
};

struct Protocol {
  std::string_view name;
  std::unique_ptr<Client> (*connect)(std::uint16_t port);
  double goal;  // heap allocations per request at most; 0 for none
  std::string_view request;
};

std::unique_ptr<Client> health_over_http1(std::uint16_t port) {
  return std::make_unique<Http1Client>(port, fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
}

// A bypass chat request of about 1 KB.
std::unique_ptr<Client> chat_over_http1(std::uint16_t port) {
  const std::string body = fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":"{}"}}]}})",
                                       std::string(960, 'q'));
  return std::make_unique<Http1Client>(
      port, fmt::format("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                        "x-tarnwick-bypass: true\r\nContent-Length: {}\r\n\r\n{}",
                        port, body.size(), body));
}

const Protocol protocols[] = {
    {"http1", health_over_http1, 20, "/health"},
    {"http2", [](std::uint16_t port) -> std::unique_ptr<Client> { return std::make_unique<Http2Client>(port); }, 30,
     "/health"},
    {"http1-chat", chat_over_http1, 0, "chat"},
};

bool run_requests(Client& client, std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!client.exchange()) return false;
  }
  return true;
}

struct Figures {
  double heap = 0, new_calls = 0, bytes = 0;
};

// On a fresh connection: the warm-up, then the counted requests.
std::optional<Figures> measure(Server& server, const Protocol& protocol, const Options& options) {
  auto client = protocol.connect(server.port());
  if (!client->connected() || !run_requests(*client, options.warmup)) return std::nullopt;
  heap_calls = 0;
  new_calls = 0;
  heap_bytes = 0;
  counting = true;
  bool ok = run_requests(*client, options.requests);
  counting = false;
  server.sync();
  if (!ok) return std::nullopt;
  const auto n = static_cast<double>(options.requests);
  return Figures{static_cast<double>(heap_calls.load()) / n, static_cast<double>(new_calls.load()) / n,
                 static_cast<double>(heap_bytes.load()) / n};
}

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string shorten(std::string text, std::size_t width = 160) {
  if (text.size() > width) text = text.substr(0, width - 3) + "...";
  return text;
}

// Template arguments past the first level and parameter lists left out,
// so that a frame fits on a line.
std::string simplify(std::string_view name) {
  std::string text(name);
  for (std::string_view long_name = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
       text.find(long_name) != std::string::npos;) {
    text.replace(text.find(long_name), long_name.size(), "std::string");
  }
  for (std::string_view anonymous = "(anonymous namespace)"; text.find(anonymous) != std::string::npos;) {
    text.replace(text.find(anonymous), anonymous.size(), "{anonymous}");
  }
  std::string out;
  int angle = 0, paren = 0;
  for (char c : text) {
    if (c == '(' && paren++ == 0) out += "()";
    if (c == ')' && paren > 0) {
      --paren;
      continue;
    }
    if (paren > 0) continue;
    if (c == '<' && angle++ >= 1) continue;
    if (c == '>' && angle-- > 1) continue;
    if (angle <= 1) out += c;
  }
  return out;
}

// Asio's own allocation path: its recycling allocator and what feeds it.
bool asio_allocation(std::string_view name) {
  constexpr std::string_view parts[] = {"boost::asio::aligned_new", "thread_info_base::allocate", ">::operator new",
                                        "asio_handler_allocate", "recycling_allocator", "cancellation_slot::prepare_memory"};
  return std::any_of(std::begin(parts), std::end(parts), [&](std::string_view part) {
    return name.find(part) != std::string_view::npos;
  });
}

struct Frame {
  std::string function, place;
  bool plumbing = false;  // this program's hooks or the standard library's allocation path
};

// Each return address as frames, innermost first (inlined callers included):
// addr2line for this program's own code, the exported symbol for the shared
// libraries'.
std::map<void*, std::vector<Frame>> describe(std::vector<void*> frames) {
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  std::map<void*, std::vector<Frame>> out;
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&simplify), &self);
  // The program's path as this process sees it: addr2line's /proc/self is its own.
  char exe[4096];
  ssize_t exe_size = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string command =
      fmt::format("addr2line -a -f -C -i -e '{}'", std::string_view(exe, static_cast<std::size_t>(std::max<ssize_t>(exe_size, 0))));
  std::vector<void*> own;
  for (void* frame : frames) {
    // A return address: the call is the byte before it.
    char* call = static_cast<char*>(frame) - 1;
    Dl_info info{};
    if (dladdr(call, &info) == 0) {
      out[frame] = {{fmt::format("{}", frame), "", false}};
    } else if (info.dli_fbase == self.dli_fbase) {
      own.push_back(frame);
      command += fmt::format(" {:#x}", static_cast<std::uintptr_t>(call - static_cast<char*>(info.dli_fbase)));
    } else {
      std::string_view lib = info.dli_fname != nullptr ? info.dli_fname : "?";
      lib = lib.substr(lib.rfind('/') + 1);
      std::string name = info.dli_sname != nullptr ? simplify(demangle(info.dli_sname)) : "";
      bool plumbing = name.starts_with("std::") || name.starts_with("operator new") || name == "malloc";
      out[frame] = {{name.empty() ? fmt::format("{}+{:#x}", lib, static_cast<std::uintptr_t>(call - static_cast<char*>(info.dli_fbase))) : name,
                     std::string(lib), plumbing}};
    }
  }
  if (own.empty() || exe_size <= 0) return out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::vector<std::string> lines;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(std::move(text));
  }
  pclose(pipe);
  // Each address line "0x..." is followed by pairs of function and place.
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("0x") || next >= own.size()) continue;
    auto& described = out[own[next++]];
    for (std::size_t j = i + 1; j + 1 < lines.size() && !lines[j].starts_with("0x"); j += 2) {
      std::string place = lines[j + 1];
      if (auto at = place.find(" (discriminator"); at != std::string::npos) place.erase(at);
      if (auto src = place.rfind("/src/"); src != std::string::npos) place = place.substr(src + 1);
      if (auto inc = place.find("/include/"); inc != std::string::npos) place = place.substr(inc + 9);
      std::string name = simplify(lines[j]);
      bool plumbing = place.find("alloc_bench.cpp") != std::string::npos || place.starts_with("c++/") ||
                      name.starts_with("std::") || name.starts_with("__gnu_cxx::") || name.starts_with("operator new") ||
                      asio_allocation(name);
      described.push_back({std::move(name), std::move(place), plumbing});
    }
  }
  return out;
}

void print_ranked(std::string_view title, const std::map<std::vector<std::string>, std::uint64_t>& sites,
                  std::uint64_t requests, std::size_t top) {
  std::vector<std::pair<std::uint64_t, std::vector<std::string>>> ranked;
  for (const auto& [site, count] : sites) ranked.emplace_back(count, site);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (ranked.size() > top) ranked.resize(top);
  fmt::print("\n{}\n", title);
  for (const auto& [count, site] : ranked) {
    fmt::print("{:6.2f}  {}\n", static_cast<double>(count) / static_cast<double>(requests), shorten(site[0]));
    for (std::size_t i = 1; i < site.size(); ++i) fmt::print("          {}\n", shorten(site[i]));
  }
}

// The most frequent allocation sites of a sampled run: the allocating call
// (and the outermost frame of the standard library's path to it, if any),
// then the first callers outside that path.
void print_sites(const Protocol& protocol, std::uint64_t requests, std::size_t top) {
  constexpr std::size_t callers = 5;
  std::vector<void*> all;
  for (const auto& sample : samples) all.insert(all.end(), sample.frames.begin(), sample.frames.begin() + sample.depth);
  auto described = describe(std::move(all));
  std::map<std::vector<std::string>, std::uint64_t> sites;
  for (const auto& sample : samples) {
    std::vector<std::string> site{sample.function};
    bool past_plumbing = false;
    for (int i = 0; i < sample.depth && site.size() <= callers; ++i) {
      for (const auto& frame : described[sample.frames[static_cast<std::size_t>(i)]]) {
        if (site.size() > callers) break;
        if (!past_plumbing && frame.plumbing) {
          if (frame.place.find("alloc_bench.cpp") == std::string::npos) {
            site[0] = fmt::format("{} in {}", sample.function, frame.function);
          }
          continue;
        }
        past_plumbing = true;
        site.push_back(frame.place.empty() ? frame.function : fmt::format("{} at {}", frame.function, frame.place));
      }
    }
    sites[site]++;
  }
  print_ranked(fmt::format("{}: top allocation sites, per request ({} requests sampled): the allocating call, then its callers",
                           protocol.name, requests),
               sites, requests, top);
  // The same by the innermost frame in the proxy's own sources.
  std::map<std::vector<std::string>, std::uint64_t> own;
  for (const auto& sample : samples) {
    std::vector<std::string> site{"(none of the proxy's frames)"};
    for (int i = 0; i < sample.depth && site[0].starts_with("("); ++i) {
      for (const auto& frame : described[sample.frames[static_cast<std::size_t>(i)]]) {
        if (frame.place.starts_with("src/")) {
          site[0] = fmt::format("{} at {}", frame.function, frame.place);
          break;
        }
      }
    }
    own[site]++;
  }
  print_ranked(fmt::format("{}: the same by the innermost frame in src/", protocol.name), own, requests, top);
}

std::optional<std::uint64_t> number(const char* text) {
  std::uint64_t value = 0;
  std::string_view s(text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "-p") {
      options.only = argv[i + 1];
      continue;
    }
    auto value = number(argv[i + 1]);
    if (!value) return std::nullopt;
    if (flag == "-w") {
      options.warmup = *value;
    } else if (flag == "-n" && *value > 0) {
      options.requests = *value;
    } else if (flag == "-s") {
      options.sites = static_cast<std::size_t>(*value);
    } else {
      return std::nullopt;
    }
  }
  if (argc % 2 == 0) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    fmt::print(stderr, "usage: alloc_bench [-w WARMUP=1000] [-n REQUESTS=10000] [-s SITES=0] [-p PROTOCOL]\n");
    return 2;
  }
  // The unwinder loads its library on the first call; not during a sampled run.
  std::array<void*, 4> warm;
  backtrace(warm.data(), static_cast<int>(warm.size()));

  if (!counts_malloc) fmt::print("built with AddressSanitizer: malloc is not interposed, only operator new is counted\n");
  FakeUpstream upstream;
  Server server(upstream.port());
  std::vector<std::string> results;
  for (const auto& protocol : protocols) {
    if (!options->only.empty() && protocol.name != options->only) continue;
    auto figures = measure(server, protocol, *options);
    if (!figures) {
      fmt::print(stderr, "{}: a {} request failed\n", protocol.name, protocol.request);
      return 1;
    }
    const std::string goal = protocol.goal == 0 ? std::string()
                             : fmt::format("; goal at most {:.0f}{}", protocol.goal,
                                           figures->heap <= protocol.goal ? "" : " (missed)");
    fmt::print("{}: {:.2f} heap allocations per {} request ({:.2f} of them by operator new), {:.0f} bytes{}\n",
               protocol.name, figures->heap, protocol.request, figures->new_calls, figures->bytes, goal);
    results.push_back(fmt::format(
        "result: protocol={} warmup={} requests={} heap={:.2f} new={:.2f} bytes={:.0f} goal={:.0f} malloc_counted={}",
        protocol.name, options->warmup, options->requests, figures->heap, figures->new_calls, figures->bytes,
        protocol.goal, counts_malloc ? "yes" : "no"));
    if (options->sites > 0) {
      // A shorter run of its own: sampling costs more than the requests.
      const std::uint64_t sampled = std::min<std::uint64_t>(options->requests, 1000);
      auto client = protocol.connect(server.port());
      if (!client->connected() || !run_requests(*client, options->warmup)) return 1;
      samples.clear();
      samples.reserve(static_cast<std::size_t>(sampled) * 200);
      sampling = true;
      bool ok = run_requests(*client, sampled);
      sampling = false;
      server.sync();
      if (!ok) return 1;
      print_sites(protocol, sampled, options->sites);
    }
  }
  fmt::print("\n");
  for (const auto& line : results) fmt::print("{}\n", line);
  return 0;
}
