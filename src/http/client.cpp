// The client's public face (Client, ClientResponse, ClientSet) and what its
// transfers reuse: spare easy handles, the last header list, checked URLs.
// A client belongs to one worker (an io_context run by one thread): every
// curl call and every touch of a transfer's state happens there, so nothing
// is locked. The reactor, the pool's sweep and the transfer are in
// client_reactor.cpp, client_pool.cpp and client_transfer.cpp.
#include "http/client.hpp"

#include <unistd.h>

#include <cassert>

#include <algorithm>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "http/client_impl.hpp"
#include "http/client_transfer.hpp"
#include "http/header_bytes.hpp"
#include "http/limits.hpp"
#include "log/log.hpp"
#include "runtime/workers.hpp"
#include "text/ascii.hpp"
#include "text/escape.hpp"

namespace tarnwick::http {

namespace client_detail {

Error::Cause text_cause(std::string text, std::string debug) { return {std::move(text), std::move(debug)}; }

Error builder_error(std::optional<std::string> url, std::string text) {
  std::string debug = "Builder(" + text::debug_quoted(text) + ")";
  return Error(Error::Kind::Builder, std::move(url), {text_cause(std::move(text), std::move(debug))});
}

Error cancelled_error(Error::Kind kind, const std::string& url) {
  return Error(kind, url, {text_cause("operation was cancelled", "Cancelled")});
}

}  // namespace client_detail

namespace {

using client_detail::builder_error;
using client_detail::kTarget;
using client_detail::text_cause;
using text::iequals;

// Reset easy handles kept per client for the transfers to come.
constexpr std::size_t kSpareHandles = 64;
// URLs whose check is remembered per client.
constexpr std::size_t kCheckedUrls = 8;

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Without it, name resolution would block a worker thread.
    if (!(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_ASYNCHDNS))
      TW_LOG(log::Level::Warn, kTarget, "libcurl resolves names synchronously; requests may block workers");
    return true;
  }();
  (void)done;
}

// The idle time, in whole seconds, from which a pooled connection is closed.
// curl closes one idle for more whole seconds than its age setting.
std::chrono::seconds idle_age(std::chrono::milliseconds limit) {
  return std::chrono::seconds(std::max(1L, client_detail::whole_seconds_up(limit)));
}

}  // namespace

Client::Impl::Impl(asio::io_context::executor_type ex, ClientSettings s)
    : executor(std::move(ex)), settings(s), curl_timer(executor), sweep_alarm(executor) {}

Client::Impl::~Impl() {
  if (multi != nullptr) curl_multi_cleanup(multi);  // closes pooled connections through on_close
  watches.clear();
  for (CURL* easy : spare) curl_easy_cleanup(easy);
  if (sweeper != nullptr) curl_easy_cleanup(sweeper);
  if (ended_socket >= 0) ::close(ended_socket);
}

// ---- what transfers reuse ----

std::expected<std::shared_ptr<curl_slist>, Error> Client::Impl::header_list(const Headers& headers,
                                                                            const std::string& url) {
  const auto same = [](const Header& a, const Header& b) { return a.name == b.name && a.value == b.value; };
  if (last_header_list && std::ranges::equal(headers.list(), last_headers.list(), same)) return last_header_list;
  // curl adds these on its own unless told otherwise; send only what was given.
  bool has_accept = false;
  bool has_content_type = false;
  curl_slist* list = nullptr;
  for (const Header& h : headers) {
    if (!is_visible_name(h.name) || !is_unbroken_value(h.value)) {
      curl_slist_free_all(list);
      return std::unexpected(builder_error(url, "invalid header " + text::debug_quoted(h.name)));
    }
    // The body given here is what goes out, so its framing is ours to state.
    if (iequals(h.name, "content-length") || iequals(h.name, "transfer-encoding")) continue;
    has_accept |= iequals(h.name, "accept");
    has_content_type |= iequals(h.name, "content-type");
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  if (list == nullptr) return std::unexpected(builder_error(url, "out of memory"));
  last_header_list = std::shared_ptr<curl_slist>(list, [](curl_slist* l) { curl_slist_free_all(l); });
  last_headers = headers;
  return last_header_list;
}

CURL* Client::Impl::take_handle() {
  if (spare.empty()) return curl_easy_init();
  CURL* easy = spare.back();
  spare.pop_back();
  return easy;
}

void Client::Impl::give_back(CURL* easy) {
  // A system error stays with the handle past a reset and would show up in
  // a later transfer's failure: such a handle is not used again.
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (os_errno != 0 || spare.size() >= kSpareHandles) {
    curl_easy_cleanup(easy);
    return;
  }
  // Every setting back to its default; the next transfer sets its own.
  curl_easy_reset(easy);
  spare.push_back(easy);
}

const std::string& Client::Impl::url_fault(const std::string& url) {
  for (const auto& [checked, fault] : checked_urls)
    if (checked == url) return fault;
  std::string fault;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    static const std::string out_of_memory = "out of memory";
    return out_of_memory;  // not kept: the next try may do better
  }
  CURLUcode url_code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (url_code == CURLUE_OK) url_code = curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
  const std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  curl_url_cleanup(parsed);
  if (url_code != CURLUE_OK) fault = curl_url_strerror(url_code);
  else if (scheme_text != "http" && scheme_text != "https") fault = "URL scheme is not http or https";
  if (checked_urls.size() >= kCheckedUrls) checked_urls.erase(checked_urls.begin());
  checked_urls.emplace_back(url, std::move(fault));
  return checked_urls.back().second;
}

// ---- ClientResponse ----

ClientResponse::ClientResponse(std::shared_ptr<ClientTransfer> transfer) : transfer_(std::move(transfer)) {}
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;

ClientResponse& ClientResponse::operator=(ClientResponse&& other) noexcept {
  if (this != &other) {
    if (transfer_) transfer_->abort();
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

ClientResponse::~ClientResponse() {
  if (transfer_) transfer_->abort();
}

std::uint16_t ClientResponse::status() const { return transfer_->status(); }
const Headers& ClientResponse::headers() const { return transfer_->headers(); }
const std::string& ClientResponse::url() const { return transfer_->url(); }
std::uint64_t ClientResponse::pause_count() const { return transfer_ ? transfer_->pause_count() : 0; }

namespace {

asio::awaitable<std::expected<std::optional<std::string>, Error>> end_of_body() {
  co_return std::optional<std::string>{};
}

}  // namespace

// Not a coroutine of its own: the transfer's is awaited directly, one frame
// less for every piece of a stream.
asio::awaitable<std::expected<std::optional<std::string>, Error>> ClientResponse::chunk() {
  if (!transfer_) return end_of_body();
  assert(transfer_->impl().here());
  return transfer_->next_chunk();
}

asio::awaitable<std::expected<std::string, Error>> ClientResponse::bytes() {
  std::string all;
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return all;
    // A piece came, so there is a transfer; its settings never change.
    const std::size_t limit = transfer_->impl().settings.answer_limit;
    if ((*piece)->size() > limit - all.size()) {
      // Ends the transfer now: the peer's connection closes instead of being read to its end.
      transfer_->abort();
      co_return std::unexpected(Error(Error::Kind::Body, transfer_->url(),
                                      {text_cause(fmt::format("response body over {} bytes", limit),
                                                  fmt::format("TooLarge({})", limit))}));
    }
    all += **piece;
  }
}

// ---- Client ----

std::expected<Client, Error> Client::build(asio::io_context::executor_type executor, ClientSettings settings) {
  global_init();
  const std::optional<std::chrono::milliseconds> durations[] = {
      settings.connect_timeout, settings.pool_idle_timeout, settings.tcp_keepalive, settings.timeout};
  for (const auto& d : durations)
    if (d && d->count() < 0) return std::unexpected(builder_error(std::nullopt, "negative duration in the client settings"));

  auto impl = std::make_shared<Impl>(std::move(executor), settings);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return std::unexpected(builder_error(std::nullopt, "cannot create a connection pool"));
  if (settings.pool_idle_timeout) {
    impl->age = idle_age(*settings.pool_idle_timeout);
    if (!impl->prepare_sweeper()) return std::unexpected(builder_error(std::nullopt, "cannot create a connection pool"));
  }
  CURLMcode code = curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, static_cast<void*>(impl.get()));
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, static_cast<void*>(impl.get()));
  if (code == CURLM_OK) code = curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // Idle connections stay pooled up to the server's own bound on open
  // connections: curl's default (four per transfer in flight) closes them
  // whenever fewer are in flight, and a steady load then opens new ones.
  if (code == CURLM_OK)
    code = curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(limits::max_connections));
  if (code != CURLM_OK) return std::unexpected(builder_error(std::nullopt, curl_multi_strerror(code)));
  return Client(std::move(impl));
}

asio::awaitable<std::expected<ClientResponse, Error>> Client::post(std::string url, Headers headers, std::string body,
                                                                 TimeLimit limit) const {
  assert(impl_->here());
  auto transfer = std::make_shared<ClientTransfer>(impl_, std::move(url), std::move(body), limit);
  if (auto prepared = transfer->prepare(headers); !prepared) co_return std::unexpected(std::move(prepared.error()));
  transfer->start();
  if (auto head = co_await transfer->wait_head(); !head) co_return std::unexpected(std::move(head.error()));
  co_return ClientResponse(std::move(transfer));
}

// ---- ClientSet ----

std::expected<ClientSet, Error> ClientSet::build(const runtime::Workers& workers, ClientSettings settings) {
  const auto& executors = workers.executors;
  if (executors.empty()) return std::unexpected(builder_error(std::nullopt, "no executor for the client"));
  std::vector<Client> clients;
  clients.reserve(executors.size());
  for (const auto& executor : executors) {
    auto client = Client::build(executor, settings);
    if (!client) return std::unexpected(std::move(client.error()));
    clients.push_back(std::move(*client));
  }
  return ClientSet(std::move(clients));
}

const Client& ClientSet::local() const {
  const auto worker = runtime::current_worker();
  return worker && *worker < clients_.size() ? clients_[*worker] : clients_.front();
}

}  // namespace tarnwick::http
