// Soak load client for bench/soak.sh: mixed chat traffic against the proxy on
// blocking libcurl handles, one thread a connection, half over HTTP/1.1 with
// keep-alive and half over HTTP/2 with prior knowledge. Every answer is
// checked against what its road may answer; at the end the proxy's "/stats"
// is compared with what was sent. Every 30 s the proxy's VmRSS and open fds,
// and once more 30 s after the load.
//
//   soak_client PORT PROXY_PID SECONDS CONNECTIONS LOCAL_MODEL FAKE_ANSWER_FILE
//
// Exits 1 when an answer was unexpected or "/stats" disagrees.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

// RoadCount stays last so that it sizes road_names and both Tally arrays, and every road indexes
// them. A new road therefore goes before RoadCount, needs a name at the same position in
// road_names and needs a weight in main's pick distribution.
enum Road : std::size_t { Bypass, Local, Fast, Pipeline, Stream, Disconnect, BadJson, BadType, RoadCount };
constexpr std::array<std::string_view, RoadCount> road_names{"bypass",     "local",    "fast",    "pipeline",
                                                             "stream",     "disconnect", "bad_json", "bad_type"};

// Filled once in main before any worker starts, then only read by every thread, so it is shared
// without a lock.
struct Settings {
  std::string base;  // http://127.0.0.1:PORT
  int pid = 0;
  std::string local_model;
  // Compared with == against the whole answer of the bypass, local, fast and pipeline roads. That
  // is why main reads the file in binary mode and strips nothing.
  std::string fake_answer;  // the fake's fixed completion, byte for byte
};

// Shared by all worker threads. The counters are atomics bumped without the lock, and only samples
// sits behind mutex.
struct Tally {
  std::array<std::atomic<std::uint64_t>, RoadCount> sent{};
  std::array<std::atomic<std::uint64_t>, RoadCount> unexpected{};
  // main subtracts this from the pipeline count to get the expected remote.requests, and expects
  // it as local.requests.
  std::atomic<std::uint64_t> pipeline_local{};  // pipeline answers the proxy made itself
  std::mutex mutex;
  std::vector<std::string> samples;  // the first unexpected answers, for the report

  // Every unexpected answer is counted, but only the first 20 texts across all threads are kept,
  // so the report stays short however many go wrong.
  void wrong(Road road, std::string what) {
    ++unexpected[road];
    std::lock_guard lock(mutex);
    if (samples.size() < 20) samples.push_back(fmt::format("{}: {}", road_names[road], what));
  }
};

// code is curl's own result for the transfer; status stays 0 when no response line arrived.
struct Exchange {
  long status = 0;
  std::string content_type;
  std::string body;
  CURLcode code = CURLE_OK;
};

// Handed to on_body as its user pointer. body points at a string owned by the caller, so both must
// outlive the transfer.
struct Sink {
  std::string* body;
  bool abort_after_first = false;
};

// Returning less than was delivered makes curl stop the transfer with CURLE_WRITE_ERROR. The
// disconnect road relies on this after keeping the first piece.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->body->append(data, size * count);
  return sink->abort_after_first ? 0 : size * count;  // 0 makes curl give up mid-answer
}

// One request on `handle`, which keeps its connection between calls unless `fresh`.
Exchange post(CURL* handle, const std::string& url, bool http2, std::vector<std::string> headers,
              const std::string& body, bool abort_mid_answer) {
  Exchange out;
  Sink sink{&out.body, abort_mid_answer};
  curl_slist* list = nullptr;
  // A header with no value removes curl's own "Expect: 100-continue", so the body goes out without
  // waiting for an interim answer.
  headers.emplace_back("Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  // curl keeps only the pointer to body's bytes, which is fine here because body is a reference
  // that lives until perform returns.
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  // Points at the local sink, valid only for this call; each post sets it again before its own
  // perform.
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30'000L);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                   http2 ? static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE) : static_cast<long>(CURL_HTTP_VERSION_1_1));
  // curl 7.88 fails prior-knowledge HTTP/2 on a reused connection: those get a new one each time.
  curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, http2 ? 1L : 0L);
  // Together with FRESH_CONNECT, each HTTP/2 request opens and closes a connection of its own,
  // while HTTP/1.1 requests keep reusing the handle's keep-alive connection.
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, http2 ? 1L : 0L);
  out.code = curl_easy_perform(handle);
  // Read even after a failed perform, because the disconnect road still expects the 200 of the
  // headers it already got.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &out.status);
  char* type = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) out.content_type = type;
  // The handle still holds this list pointer after it is freed, but the next post sets a new list
  // before performing.
  curl_slist_free_all(list);
  return out;
}

// Plain formatting with no JSON escaping, so model and text must hold no quotes or backslashes.
// For example, chat_body("m", "hi", true) gives
// {"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true}.
std::string chat_body(std::string_view model, std::string_view text, bool stream) {
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"{}"}}]{}}})", model, text,
                     stream ? R"(,"stream":true)" : "");
}

// The body is cut to 160 bytes so that a sample stays one readable line.
std::string summary(const Exchange& e) {
  return fmt::format("curl {} status {} type \"{}\" body \"{}\"", static_cast<int>(e.code), e.status, e.content_type,
                     e.body.substr(0, 160));
}

// sent is bumped before the request goes out, so a request counts even when curl fails. That
// matches what the proxy may have seen and what main compares with "/stats".
void run_one(CURL* handle, bool http2, Road road, const Settings& s, Tally& tally) {
  const std::string url = s.base + "/v1/chat/completions";
  const std::string json = "content-type: application/json";
  // The fake upstream tells streams from whole answers by the authorization the proxy passes on.
  const std::string whole = "authorization: Bearer whole";
  const std::string streamed = "authorization: Bearer stream";
  constexpr std::string_view remote_model = "gpt-4o-mini";
  constexpr std::string_view plain_text = "tell me a story about the sea";  // no keyword of any intent
  ++tally.sent[road];
  Exchange e;
  switch (road) {
    case Bypass:
      // The bypass header sends the request straight upstream, which main expects to see in
      // remote.bypass_requests.
      e = post(handle, url, http2, {json, whole, "x-tarnwick-bypass: true"}, chat_body(remote_model, plain_text, false), false);
      break;
    case Local:
      e = post(handle, url, http2, {json, whole}, chat_body(s.local_model, plain_text, false), false);
      break;
    case Fast:
      // main counts this text, together with the local road, in llm.requests rather than in the
      // remote counters.
      e = post(handle, url, http2, {json, whole}, chat_body(remote_model, "who are you", false), false);
      break;
    case Pipeline:
      e = post(handle, url, http2, {json, whole}, chat_body(remote_model, plain_text, false), false);
      break;
    case Stream:
    case Disconnect:
      // The disconnect road sends the same streaming request as the stream road, but tells on_body
      // to abort after the first received piece.
      e = post(handle, url, http2, {json, streamed}, chat_body(remote_model, plain_text, true), road == Disconnect);
      break;
    case BadJson:
      // Truncated JSON, which must be refused with 400.
      e = post(handle, url, http2, {json}, R"({"model":"gpt-4o-mini","messages":[)", false);
      break;
    case BadType:
      // A text/plain content type, which must be refused with 415.
      e = post(handle, url, http2, {"content-type: text/plain"}, chat_body(remote_model, plain_text, false), false);
      break;
    // Never picked by the distribution; it is listed only so that the switch names every
    // enumerator.
    case RoadCount:
      return;
  }

  switch (road) {
    case Bypass:
    case Local:
    case Fast:
      if (e.code != CURLE_OK || e.status != 200 || e.body != s.fake_answer) tally.wrong(road, summary(e));
      break;
    case Pipeline:
      // Upstream's answer, or the proxy's own when the pipeline kept the request local.
      if (e.code == CURLE_OK && e.status == 200 && e.body.find("\"id\":\"tarnwick-local\"") != std::string::npos)
        ++tally.pipeline_local;
      else if (e.code != CURLE_OK || e.status != 200 || e.body != s.fake_answer)
        tally.wrong(road, summary(e));
      break;
    case Stream:
      // A complete stream has the event-stream type, a JSON data line first and the [DONE]
      // terminator with its blank line last.
      if (e.code != CURLE_OK || e.status != 200 || !e.content_type.starts_with("text/event-stream") ||
          !e.body.starts_with("data: {") || !e.body.ends_with("data: [DONE]\n\n"))
        tally.wrong(road, summary(e));
      break;
    case Disconnect:
      // Only CURLE_WRITE_ERROR is accepted, the code that on_body's 0 produces. A clean finish
      // means the abort never took place.
      if (e.code != CURLE_WRITE_ERROR || e.status != 200 || !e.body.starts_with("data: "))
        tally.wrong(road, summary(e));
      break;
    case BadJson:
    case BadType:
      // The error body only has to be non-empty; its text is not checked.
      if (e.code != CURLE_OK || e.status != (road == BadJson ? 400 : 415) || e.body.empty())
        tally.wrong(road, summary(e));
      break;
    case RoadCount:
      break;
  }
}

// Runs on a handle of its own with curl's default HTTP version. Failures are not reported, so an
// unreachable proxy yields an empty string and every check in main then shows "missing".
std::string get(const std::string& url) {
  std::string body;
  Sink sink{&body};
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 10'000L);
  curl_easy_perform(handle);
  curl_easy_cleanup(handle);
  return body;
}

// The number after `"key":` in the object `"section":{...}` (or at the top when section is empty).
std::optional<std::uint64_t> stat(const std::string& json, std::string_view section, std::string_view key) {
  // The text is scanned rather than parsed. With section "remote" and key "requests", the search
  // starts at "remote":{ and the needle "requests": with its leading quote does not match inside
  // "bypass_requests":.
  std::size_t from = 0;
  if (!section.empty()) {
    from = json.find(fmt::format("\"{}\":{{", section));
    if (from == std::string::npos) return std::nullopt;
  }
  const std::string needle = fmt::format("\"{}\":", key);
  const std::size_t at = json.find(needle, from);
  if (at == std::string::npos) return std::nullopt;
  // stoull skips nothing but blanks and stops at the comma or brace after the digits. It throws
  // when no number follows.
  return std::stoull(json.substr(at + needle.size()));
}

// -1 marks a value that could not be read, for instance once the process is gone.
void print_process(int pid, double seconds) {
  long rss = -1;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  std::error_code ec;
  const std::filesystem::directory_iterator fds(fmt::format("/proc/{}/fd", pid), ec);
  // Each entry of /proc/PID/fd is one open descriptor of the proxy.
  const auto open = ec ? -1 : std::distance(fds, std::filesystem::directory_iterator{});
  std::printf("t=%4.0fs proxy VmRSS %ld KiB, open fds %ld\n", seconds, rss, static_cast<long>(open));
  // Flushed so the line appears at once when stdout is a pipe to the script.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT PROXY_PID SECONDS CONNECTIONS LOCAL_MODEL FAKE_ANSWER_FILE\n", argv[0]);
    return 2;
  }
  Settings s;
  s.base = fmt::format("http://127.0.0.1:{}", argv[1]);
  s.pid = std::stoi(argv[2]);
  const auto seconds = std::chrono::seconds(std::stoi(argv[3]));
  const int connections = std::stoi(argv[4]);
  s.local_model = argv[5];
  std::ifstream answer(argv[6], std::ios::binary);
  s.fake_answer.assign(std::istreambuf_iterator<char>(answer), {});
  // Called before any thread starts, because curl's global setup must not run alongside other curl
  // calls.
  curl_global_init(CURL_GLOBAL_ALL);

  Tally tally;
  const auto start = Clock::now();
  const auto end = start + seconds;
  std::vector<std::thread> workers;
  for (int i = 0; i < connections; ++i) {
    // Each thread owns one handle and so one connection. The captured s, tally and end outlive the
    // threads, which are joined below.
    workers.emplace_back([&, i] {
      CURL* handle = curl_easy_init();
      // The seed depends only on i, so each thread draws the same sequence of roads from run to
      // run.
      std::mt19937 random(static_cast<unsigned>(i) * 7919u + 1u);
      // Weights per road: mostly valid chat, a few rejections and disconnects.
      std::discrete_distribution<std::size_t> pick({10, 10, 10, 10, 10, 4, 3, 3});
      while (Clock::now() < end) run_one(handle, i % 2 == 1, static_cast<Road>(pick(random)), s, tally);
      curl_easy_cleanup(handle);
    });
  }
  print_process(s.pid, 0);
  // Samples at 30, 60, ... seconds while the load runs. With SECONDS=100 that gives 30, 60 and 90,
  // and none at 120 because it lies past end.
  for (auto next = start + std::chrono::seconds(30); next <= end; next += std::chrono::seconds(30)) {
    std::this_thread::sleep_until(next);
    print_process(s.pid, std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (auto& w : workers) w.join();
  // Handlers of the last disconnects may still be ending.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  print_process(s.pid, std::chrono::duration<double>(Clock::now() - start).count());

  std::uint64_t total = 0, unexpected = 0;
  for (std::size_t r = 0; r < RoadCount; ++r) {
    std::printf("%-10s sent %8llu  unexpected %llu\n", road_names[r].data(),
                static_cast<unsigned long long>(tally.sent[r].load()),
                static_cast<unsigned long long>(tally.unexpected[r].load()));
    total += tally.sent[r];
    unexpected += tally.unexpected[r];
  }
  std::printf("total      sent %8llu  unexpected %llu (pipeline answered by the proxy itself: %llu)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(unexpected),
              static_cast<unsigned long long>(tally.pipeline_local.load()));
  for (const auto& sample : tally.samples) std::printf("  unexpected %s\n", sample.c_str());

  // Fetched only after every worker has joined and the extra second has passed, so the proxy's
  // counters should have settled.
  const std::string stats = get(s.base + "/stats");
  const auto n = [&](Road r) { return tally.sent[r].load(); };
  struct Check {
    std::string_view name, section, key;
    std::uint64_t expected;
  };
  const std::uint64_t pipeline_local = tally.pipeline_local;
  // Every road except the two refusals is expected in requests_processed. remote.requests cannot
  // go below zero because pipeline_local counts a subset of the pipeline answers. The input tokens
  // are expected at 250 per llm request; for example, 40 local and 60 fast requests give 25000.
  const Check checks[] = {
      {"requests_processed", "", "requests_processed",
       n(Bypass) + n(Local) + n(Fast) + n(Pipeline) + n(Stream) + n(Disconnect)},
      {"remote.bypass_requests", "remote", "bypass_requests", n(Bypass)},
      {"remote.requests", "remote", "requests", n(Pipeline) - pipeline_local},
      {"remote.stream_requests", "remote", "stream_requests", n(Stream) + n(Disconnect)},
      {"remote.stream_mid_errors", "remote", "stream_mid_errors", 0},
      {"llm.requests", "llm", "requests", n(Local) + n(Fast)},
      {"llm.input_tokens", "llm", "input_tokens", 250 * (n(Local) + n(Fast))},
      {"local.requests", "local", "requests", pipeline_local},
  };
  bool agree = true;
  std::printf("/stats against what was sent:\n");
  for (const auto& c : checks) {
    const auto got = stat(stats, c.section, c.key);
    // A counter missing from "/stats" counts as a disagreement.
    const bool same = got && *got == c.expected;
    agree &= same;
    std::printf("  %-26s stats %10s  sent %10llu  %s\n", c.name.data(), got ? std::to_string(*got).c_str() : "missing",
                static_cast<unsigned long long>(c.expected), same ? "ok" : "DIFFERS");
  }
  std::printf("/stats: %s\n", stats.c_str());
  // What the process gives back once the load is over.
  std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(30));
  std::printf("30 s after the load: ");
  print_process(s.pid, std::chrono::duration<double>(Clock::now() - start).count());
  curl_global_cleanup();
  // Exits 0 only when no answer was unexpected and every "/stats" check agreed.
  return unexpected == 0 && agree ? 0 : 1;
}
