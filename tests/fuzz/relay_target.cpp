#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"
#include "server/relay.hpp"
#include "server/stats.hpp"

namespace tarnwick::fuzz {

namespace {

using server::SseLineScanner;

struct Line {
  std::size_t start = 0;  // first byte
  std::size_t lf = 0;     // its LF
};

// Input layout: byte 0 holds the cut count (low four bits) and the stretch
// flag (0x10); with the flag, byte 1 sets the stretch length; then three
// bytes per cut; the rest is the stream. Stretching replaces the stream's
// first 0x01 byte by a run of 'a' close to the scanner's limit, so lines
// around it are within reach of small inputs.
struct Plan {
  std::string stream;
  std::vector<std::size_t> cuts;  // inside the stream, ascending, distinct
};

Plan plan_of(std::string_view bytes) {
  Plan plan;
  if (bytes.empty()) return plan;
  const auto head = static_cast<std::uint8_t>(bytes[0]);
  bytes.remove_prefix(1);
  const std::size_t count = head & 0x0F;
  std::size_t run = 0;
  if ((head & 0x10) && !bytes.empty()) {
    run = SseLineScanner::kMaxRest - 128 + static_cast<std::uint8_t>(bytes[0]);
    bytes.remove_prefix(1);
  }
  std::vector<std::uint32_t> raw;
  for (std::size_t i = 0; i < count && bytes.size() >= 3; ++i, bytes.remove_prefix(3)) {
    raw.push_back(static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8 |
                  static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 16);
  }
  plan.stream.assign(bytes);
  if (const std::size_t at = plan.stream.find('\x01'); run != 0 && at != std::string::npos)
    plan.stream.replace(at, 1, run, 'a');
  for (std::uint32_t r : raw) {
    const std::size_t cut = r % (plan.stream.size() + 1);
    if (cut != 0 && cut != plan.stream.size()) plan.cuts.push_back(cut);
  }
  std::sort(plan.cuts.begin(), plan.cuts.end());
  plan.cuts.erase(std::unique(plan.cuts.begin(), plan.cuts.end()), plan.cuts.end());
  return plan;
}

std::vector<Line> lines_of(std::string_view stream) {
  std::vector<Line> lines;
  for (std::size_t start = 0, lf; (lf = stream.find('\n', start)) != std::string_view::npos; start = lf + 1)
    lines.push_back({start, lf});
  return lines;
}

std::string_view text_of(std::string_view stream, const Line& line) {
  std::string_view text = stream.substr(line.start, line.lf - line.start);
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// A line is lost when a piece ends inside it (or just before its LF) with
// more than kMaxRest of its bytes held: the scanner gives it up then.
bool dropped(const Line& line, const std::vector<std::size_t>& cuts) {
  auto after = std::upper_bound(cuts.begin(), cuts.end(), line.lf);
  if (after == cuts.begin()) return false;
  const std::size_t last = *std::prev(after);
  return last > line.start && last - line.start > SseLineScanner::kMaxRest;
}

// The scanner over the pieces, as the relay runs it; the lines it saw and the
// usage the relay would count from them.
struct Scan {
  std::vector<std::string> lines;
  server::Stats stats;
  std::string relayed;
  std::size_t largest_rest = 0;
};

void count(server::Stats& stats, std::string_view line) {
  if (auto usage = server::stream_line_usage(line))
    stats.record_stream_usage(false, "model", usage->prompt, usage->completion);
}

Scan scan(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Scan s;
  SseLineScanner scanner;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    const std::string_view piece = stream.substr(from, to - from);
    s.relayed.append(piece);
    scanner.feed(piece, [&](std::string_view line) {
      s.lines.emplace_back(line);
      count(s.stats, line);
    });
    s.largest_rest = std::max(s.largest_rest, scanner.rest_size());
    from = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(stream.size());
  return s;
}

bool same_usage(const server::Stats& a, const server::Stats& b) {
  return a.counters() == b.counters() && a.per_model() == b.per_model();
}

// The usage filter over the pieces: what it lets through, and the most it held.
struct Filtered {
  std::string relayed;
  std::size_t largest_held = 0;
};

Filtered filter(std::string_view stream, const std::vector<std::size_t>& cuts) {
  Filtered f;
  server::UsageEventFilter filter;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    f.relayed += filter.feed(std::string(stream.substr(from, to - from)));
    f.largest_held = std::max(f.largest_held, filter.held_size());
    from = to;
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(stream.size());
  f.relayed += filter.release();
  return f;
}

// Whether a line of the stream, with event-stream line ends, is a usage-only one.
bool any_usage_only_line(std::string_view stream) {
  for (std::size_t start = 0; start < stream.size();) {
    const std::size_t end = std::min(stream.find_first_of("\r\n", start), stream.size());
    if (server::is_usage_only_line(stream.substr(start, end - start))) return true;
    start = end + (stream.substr(end, 2) == "\r\n" ? 2 : 1);
  }
  return false;
}

}  // namespace

Fault relay_fault(std::string_view bytes) {
  const Plan plan = plan_of(bytes);
  const std::vector<Line> lines = lines_of(plan.stream);

  // One piece: every line, however long.
  const Scan whole = scan(plan.stream, {});
  if (whole.lines.size() != lines.size()) return "one piece: another number of lines";
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (whole.lines[i] != text_of(plan.stream, lines[i])) return "one piece: line " + std::to_string(i) + " differs";

  const Scan cut = scan(plan.stream, plan.cuts);
  if (cut.relayed != plan.stream) return "the pieces do not add up to the stream";
  if (cut.largest_rest > SseLineScanner::kMaxRest) return "unfinished line held past the limit";
  std::vector<std::string> expected;
  server::Stats expected_usage;
  for (const Line& line : lines) {
    if (dropped(line, plan.cuts)) continue;
    expected.emplace_back(text_of(plan.stream, line));
    count(expected_usage, expected.back());
  }
  if (cut.lines != expected)
    return "in pieces: " + std::to_string(cut.lines.size()) + " lines seen, " + std::to_string(expected.size()) +
           " expected";
  if (!same_usage(cut.stats, expected_usage)) return "in pieces: other usage totals";

  // The usage filter lets the same bytes through whatever the cuts.
  const Filtered one = filter(plan.stream, {});
  const Filtered pieces = filter(plan.stream, plan.cuts);
  if (pieces.relayed != one.relayed) return "usage filter: the cuts change what goes through";
  if (std::max(one.largest_held, pieces.largest_held) > server::UsageEventFilter::kMaxHeld)
    return "usage filter: held past the limit";
  if (one.relayed.size() > plan.stream.size()) return "usage filter: more out than in";
  if (one.relayed != plan.stream && !any_usage_only_line(plan.stream))
    return "usage filter: changed a stream without a usage-only line";
  return std::nullopt;
}

}  // namespace tarnwick::fuzz
