#include "server/relay.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "server/log_target.hpp"
#include "server/records.hpp"

namespace tarnwick::server {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Without these bytes no member can be named "usage" (a key may be spelled
// with escapes), so most content chunks are never parsed. Inlined: it runs
// for every data line, and a call there costs the scan a few percent.
[[gnu::always_inline]] inline bool may_name_usage(std::string_view payload) {
  return payload.find("usage") != npos || payload.find("\\u") != npos;
}

// "[" and "]" with nothing but JSON whitespace between: a content chunk's
// "choices" always has an element, so it is not parsed for this.
bool has_empty_array(std::string_view text) {
  for (std::size_t at = text.find('['); at != npos; at = text.find('[', at + 1)) {
    const std::size_t next = text.find_first_not_of(" \t\r\n", at + 1);
    if (next != npos && text[next] == ']') return true;
  }
  return false;
}

// The bytes of one piece to pass on: runs of it as they are, with held bytes
// put in before a place or a range left out; the piece itself when neither.
class Edit {
 public:
  explicit Edit(std::string& piece) : piece_(piece) {}

  void cut(std::size_t from, std::size_t to) {
    take_until(from);
    kept_from_ = to;
  }
  void insert(std::size_t at, std::string_view bytes) {
    if (bytes.empty()) return;
    take_until(at);
    out_.append(bytes);
  }
  std::string finish() && {
    if (!edited_) return std::move(piece_);
    take_until(piece_.size());
    return std::move(out_);
  }

 private:
  void take_until(std::size_t to) {
    edited_ = true;
    out_.append(piece_, kept_from_, to - kept_from_);
    kept_from_ = to;
  }

  std::string& piece_;
  std::string out_;
  std::size_t kept_from_ = 0;
  bool edited_ = false;
};

// The next CR or LF from a place on; each byte is searched for once per piece,
// so a stream without CR costs one scan for it.
class LineEnds {
 public:
  explicit LineEnds(std::string_view text) : text_(text), lf_(text.find('\n')), cr_(text.find('\r')) {}

  std::size_t next(std::size_t from) {
    if (lf_ < from) lf_ = text_.find('\n', from);
    if (cr_ < from) cr_ = text_.find('\r', from);
    return std::min({lf_, cr_, text_.size()});
  }

 private:
  std::string_view text_;
  std::size_t lf_;
  std::size_t cr_;
};

// A line end at `at`: where the next line starts, and whether it is a CR that
// closes the piece, so an LF first in the next piece still belongs to it.
struct LineEnd {
  std::size_t next;
  bool open_cr;
};

LineEnd line_end(std::string_view text, std::size_t at) {
  if (text[at] == '\n') return {at + 1, false};
  if (at + 1 == text.size()) return {at + 1, true};
  return {at + (text[at + 1] == '\n' ? 2 : 1), false};
}

}  // namespace

std::optional<UsageTokens> stream_line_usage(std::string_view line) {
  constexpr std::string_view prefix = "data: ";
  if (!line.starts_with(prefix)) return std::nullopt;
  const std::string_view payload = line.substr(prefix.size());
  if (payload == "[DONE]") return std::nullopt;
  if (!may_name_usage(payload)) return std::nullopt;
  const std::optional<UsageFields> fields = scan_usage(payload);
  if (!fields || !fields->object) return std::nullopt;
  const auto& prompt = fields->prompt;
  const auto& completion = fields->completion;
  if (!prompt || !completion || (*prompt == 0 && *completion == 0)) return std::nullopt;
  return UsageTokens{*prompt, *completion};
}

bool is_usage_only_line(std::string_view line) {
  constexpr std::string_view field = "data:";
  if (!line.starts_with(field)) return false;
  std::string_view value = line.substr(field.size());
  if (value.starts_with(' ')) value.remove_prefix(1);
  if (!has_empty_array(value) || !may_name_usage(value)) return false;
  const std::optional<UsageFields> fields = scan_usage(value);
  return fields && fields->object && fields->no_choices;
}

std::string UsageEventFilter::feed(std::string piece) {
  // A line held with its CRLF stays within the bound.
  constexpr std::size_t max_line = kMaxHeld - 2;
  Edit edit(piece);
  LineEnds ends(piece);
  const std::size_t n = piece.size();
  std::size_t i = 0;
  const auto tail_of = [](const LineEnd& end, CrTail fate) { return end.open_cr ? fate : CrTail::None; };

  if (cr_tail_ != CrTail::None && n > 0) {
    if (piece[0] == '\n') {
      if (cr_tail_ == CrTail::Hold) held_ += '\n';
      if (cr_tail_ != CrTail::Pass) edit.cut(0, 1);
      i = 1;
    }
    cr_tail_ = CrTail::None;
  }
  while (i < n) {
    if (line_ == Line::Start) {
      const char c = piece[i];
      if (c == '\n' || c == '\r') {
        // The blank line that ends the event; with a usage line held, both go.
        const LineEnd end = line_end(piece, i);
        const bool drop = event_ == Event::UsageHeld;
        if (drop) {
          edit.cut(i, end.next);
          held_.clear();
        }
        event_ = Event::Fresh;
        cr_tail_ = tail_of(end, drop ? CrTail::Drop : CrTail::Pass);
        i = end.next;
        continue;
      }
      if (event_ == Event::UsageHeld) {
        // The event goes on past the usage line: not the usage alone.
        edit.insert(i, held_);
        held_.clear();
        event_ = Event::Other;
      }
      if (c == ':') {
        line_ = Line::Passing;  // a comment belongs to no field
      } else if (event_ == Event::Fresh && c == 'd') {
        line_ = Line::Holding;
      } else {
        line_ = Line::Passing;
        event_ = Event::Other;
      }
    }
    const std::size_t e = ends.next(i);
    if (line_ == Line::Holding && held_.size() + (e - i) > max_line) {
      // Too long to hold: it goes on as it came.
      edit.insert(i, held_);
      held_.clear();
      line_ = Line::Passing;
      event_ = Event::Other;
    }
    if (e == n) {
      if (line_ == Line::Holding) {
        held_.append(piece, i, n - i);
        edit.cut(i, n);
      }
      break;
    }
    const LineEnd end = line_end(piece, e);
    if (line_ == Line::Passing) {
      cr_tail_ = tail_of(end, CrTail::Pass);
    } else {
      bool usage = false;
      if (held_.empty()) {
        usage = is_usage_only_line(std::string_view(piece).substr(i, e - i));
      } else {
        const std::size_t before = held_.size();
        held_.append(piece, i, e - i);
        usage = is_usage_only_line(held_);
        held_.resize(before);
      }
      if (usage) {
        held_.append(piece, i, end.next - i);
        edit.cut(i, end.next);
        event_ = Event::UsageHeld;
        cr_tail_ = tail_of(end, CrTail::Hold);
      } else {
        edit.insert(i, held_);
        held_.clear();
        event_ = Event::Other;
        cr_tail_ = tail_of(end, CrTail::Pass);
      }
    }
    line_ = Line::Start;
    i = end.next;
  }
  return std::move(edit).finish();
}

std::string UsageEventFilter::release() {
  std::string held = std::move(held_);
  held_.clear();
  return held;
}

SseRelayStream::SseRelayStream(http::ClientResponse inner, std::string model, bool local,
                               std::shared_ptr<Guarded<Stats>> stats, UsageEvent usage_event)
    : inner_(std::move(inner)),
      model_(std::move(model)),
      local_(local),
      stats_(std::move(stats)),
      start_(std::chrono::steady_clock::now()) {
  if (usage_event == UsageEvent::Withheld) filter_.emplace();
}

asio::awaitable<SseRelayStream::Result> SseRelayStream::next() {
  if (phase_ == Phase::Ended) co_return std::optional<std::string>{};
  if (phase_ == Phase::Draining) {
    phase_ = Phase::Ended;
    co_return std::move(last_);
  }
  for (;;) {
    auto piece = co_await inner_.chunk();
    if (!piece || !*piece) {
      phase_ = Phase::Ended;
      // The client went away while we waited: nobody to tell, nothing to count.
      if (!piece && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return Result(std::unexpect, "cancelled");
      Result last = finish(piece);
      std::string held = filter_ ? filter_->release() : std::string();
      if (held.empty()) co_return last;
      // What was held goes out before the end or the break.
      phase_ = Phase::Draining;
      last_ = std::move(last);
      co_return std::move(held);
    }
    bytes_ += (*piece)->size();
    lines_.feed(**piece, [&](std::string_view line) {
      if (auto usage = stream_line_usage(line))
        stats_->write([&](Stats& s) { s.record_stream_usage(local_, model_, usage->prompt, usage->completion); });
    });
    if (!filter_) co_return std::move(*piece);
    std::string out = filter_->feed(std::move(**piece));
    // An empty piece would end the client's body: wait for bytes to pass.
    if (!out.empty()) co_return std::move(out);
  }
}

SseRelayStream::Result SseRelayStream::finish(const std::expected<std::optional<std::string>, http::Error>& last) {
  if (last) {
    log::info(kTarget, "Stream complete (model={} elapsed={:.1f}s bytes={})", model_, seconds_since(start_), bytes_);
    return std::optional<std::string>{};
  }
  const http::Error& e = last.error();
  log::error(kTarget, "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}",
             model_, seconds_since(start_), bytes_, e.is_connect(), e.is_timeout(), error_chain_text(e));
  stats_->write([](Stats& s) { s.record_stream_mid_error(); });
  return Result(std::unexpect, e.display());
}

}  // namespace tarnwick::server
