/*
 * Classifies a chat's latest user message without a model, by scanning its lower-cased text for
 * the keywords of INTENT_KEYWORDS, and converts intents to and from their names. The scan runs on
 * one automaton that is built on first use and only read afterwards. A match's row in
 * INTENT_KEYWORDS supplies the intent, confidence and reasoning. The lowest matching row wins
 * wherever in the text it occurs. The remaining helpers find the last user message, test for
 * substrings and lower-case part lists.
 */
#include "intent/intent.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <variant>

#include "api_types/helpers.hpp"
#include "intent/case_map.hpp"

namespace tarnwick::intent {
namespace {

// Indexed by the Intent value, so the order must follow the enum. UNKNOWN is last: it is the
// fallback of intent_name and is left out of the loop in intent_from_name.
constexpr std::array<std::string_view, 9> kNames{
    "SHELL", "SIMPLE_CODE", "DEBUG", "ARCHITECTURE", "EXPLORATION", "REVIEW", "META", "VISION", "UNKNOWN",
};

// ORs every byte together and then tests the high bits once. All-ASCII text needs no lower-cased
// copy, because the matcher folds ASCII capitals itself.
bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    any |= w;
  }
  for (; i < text.size(); ++i) any |= static_cast<unsigned char>(text[i]);
  return (any & 0x8080808080808080ull) == 0;
}

// All keywords of all rows in one automaton, so a message is scanned once
// however many keywords there are. A state's output is the lowest row
// index among the keywords that end there; output states are numbered last,
// so one comparison per byte tells whether anything matched.
class KeywordMatcher {
 public:
  // Means no match, and is also the output of states where no keyword ends.
  static constexpr std::uint8_t kNone = 0xFF;

  KeywordMatcher() {
    build_classes();
    build_automaton();
  }

  // The lowest row with a keyword in text, or kNone. ASCII capitals fold to
  // small letters, which is the whole lower-casing of an ASCII text.
  std::uint8_t first_rule(std::string_view text) const {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Texts under 1024 bytes are scanned in a single pass.
    if (n < kLanes * kMinLane) return scan(bytes, n, kNone);
    // Four lanes run side by side so their table loads overlap; each lane
    // reaches into the next by one keyword length less one byte, so every
    // occurrence lies whole inside some lane.
    const std::size_t lane = (n + kLanes - 1) / kLanes;
    const std::size_t reach = lane + longest_ - 1;
    const unsigned char* p[kLanes];
    std::size_t len[kLanes];
    for (std::size_t k = 0; k < kLanes; ++k) {
      const std::size_t begin = std::min(n, k * lane);
      p[k] = bytes + begin;
      len[k] = std::min(n - begin, reach);
    }
    std::uint32_t s[kLanes] = {0, 0, 0, 0};
    std::uint8_t best = kNone;
    // All lanes step in lockstep up to the shortest lane's length; each lane's remainder is then
    // finished by scan from the state it reached.
    const std::size_t common = *std::min_element(len, len + kLanes);
    for (std::size_t i = 0; i < common; ++i) {
      // next_ holds row offsets, not state numbers, so adding the byte's class indexes the next
      // entry directly.
      for (std::size_t k = 0; k < kLanes; ++k) s[k] = next_[s[k] + classes_[p[k][i]]];
      if ((s[0] >= first_output_) | (s[1] >= first_output_) | (s[2] >= first_output_) |
          (s[3] >= first_output_)) {
        for (std::size_t k = 0; k < kLanes; ++k) {
          // Dividing the offset by class_count_ gives the renumbered state that output_ is indexed
          // by.
          if (s[k] >= first_output_) best = std::min(best, output_[s[k] / class_count_]);
        }
        // Row 0 cannot be beaten, so the rest of the text is skipped.
        if (best == 0) return best;
      }
    }
    for (std::size_t k = 0; k < kLanes; ++k) {
      best = scan(p[k] + common, len[k] - common, best, s[k]);
      if (best == 0) return best;
    }
    return best;
  }

 private:
  static constexpr std::size_t kLanes = 4;
  static constexpr std::size_t kMinLane = 256;

  // Starts from the start state unless a lane's state is passed in to resume from.
  std::uint8_t scan(const unsigned char* p, std::size_t n, std::uint8_t best, std::uint32_t s = 0) const {
    for (std::size_t i = 0; i < n; ++i) {
      s = next_[s + classes_[p[i]]];
      if (s >= first_output_) {
        best = std::min(best, output_[s / class_count_]);
        if (best == 0) break;
      }
    }
    return best;
  }

  // A trie state used only while building; the flat tables replace it afterwards.
  struct Node {
    std::vector<std::int32_t> child;  // per class, -1 when absent
    std::int32_t fail = 0;
    std::uint8_t output = kNone;
  };

  // Class 0 stands for every byte that occurs in no keyword. Each distinct keyword byte gets its
  // own class, numbered from 1 in first-seen order, which keeps rows only as wide as the keyword
  // alphabet.
  void build_classes() {
    classes_.fill(0);
    std::uint8_t count = 1;
    for (const KeywordRule& rule : INTENT_KEYWORDS) {
      for (std::string_view keyword : rule.keywords) {
        for (unsigned char c : keyword) {
          if (classes_[c] == 0) classes_[c] = count++;
        }
      }
    }
    // A capital letter shares the class of its small letter, or class 0 when the small letter is
    // in no keyword, so the scan folds case for free.
    for (unsigned char c = 'A'; c <= 'Z'; ++c) classes_[c] = classes_[c + 0x20];
    class_count_ = count;
  }

  void build_automaton() {
    std::vector<Node> nodes(1);
    nodes[0].child.assign(class_count_, -1);
    for (std::size_t row = 0; row < INTENT_KEYWORDS.size(); ++row) {
      for (std::string_view keyword : INTENT_KEYWORDS[row].keywords) {
        std::int32_t s = 0;
        for (unsigned char c : keyword) {
          const std::uint8_t k = classes_[c];
          if (nodes[s].child[k] < 0) {
            nodes[s].child[k] = static_cast<std::int32_t>(nodes.size());
            nodes.push_back(Node{std::vector<std::int32_t>(class_count_, -1), 0, kNone});
          }
          s = nodes[s].child[k];
        }
        // A keyword listed in several rows keeps the lowest row.
        nodes[s].output = std::min(nodes[s].output, static_cast<std::uint8_t>(row));
        longest_ = std::max(longest_, keyword.size());
      }
    }
    // Breadth first: a state's fail link is settled before its children's,
    // and missing edges become the fail state's edges.
    std::deque<std::int32_t> queue;
    // Missing edges of the start state loop back to it, and its children fail to it.
    for (auto& edge : nodes[0].child) {
      if (edge < 0) {
        edge = 0;
      } else {
        nodes[edge].fail = 0;
        queue.push_back(edge);
      }
    }
    while (!queue.empty()) {
      const std::int32_t s = queue.front();
      queue.pop_front();
      Node& node = nodes[s];
      // The fail state is shallower and already settled, so its output includes its whole fail
      // chain. A keyword that ends as a suffix here therefore counts too.
      node.output = std::min(node.output, nodes[node.fail].output);
      for (std::size_t k = 0; k < class_count_; ++k) {
        // The fail state's edges are already complete, so this fills each missing edge with a real
        // target.
        const std::int32_t via_fail = nodes[node.fail].child[k];
        if (node.child[k] < 0) {
          node.child[k] = via_fail;
        } else {
          nodes[node.child[k]].fail = via_fail;
          queue.push_back(node.child[k]);
        }
      }
    }
    // Renumber: states without output first (the start state stays 0).
    std::vector<std::uint32_t> order(nodes.size());
    std::uint32_t id = 0;
    for (std::size_t s = 0; s < nodes.size(); ++s) {
      if (nodes[s].output == kNone) order[s] = id++;
    }
    // Counted as a row offset, so a single comparison against a state offset tells whether it has
    // output.
    first_output_ = id * class_count_;
    for (std::size_t s = 0; s < nodes.size(); ++s) {
      if (nodes[s].output != kNone) order[s] = id++;
    }
    next_.assign(nodes.size() * class_count_, 0);
    output_.assign(nodes.size(), kNone);
    for (std::size_t s = 0; s < nodes.size(); ++s) {
      const std::size_t row = order[s] * class_count_;
      output_[order[s]] = nodes[s].output;
      for (std::size_t k = 0; k < class_count_; ++k) {
        // Every child is now filled, so the cast of a child index is never from -1.
        next_[row + k] = order[static_cast<std::size_t>(nodes[s].child[k])] * class_count_;
      }
    }
  }

  std::array<std::uint8_t, 256> classes_{};
  std::uint32_t class_count_ = 0;
  std::uint32_t first_output_ = 0;
  // Starts at 1 so that reach is never shorter than a lane.
  std::size_t longest_ = 1;
  std::vector<std::uint32_t> next_;  // offsets of the next state's row
  std::vector<std::uint8_t> output_;
};

// Built once on first call; C++ guarantees that the static's initialisation runs on only one
// thread.
const KeywordMatcher& matcher() {
  static const KeywordMatcher instance;
  return instance;
}

IntentClassification no_user_message() {
  return {Intent::UNKNOWN, 0.3f, "No user message found", std::nullopt};
}

}  // namespace

// An out-of-range value reads as "UNKNOWN".
std::string_view intent_name(Intent intent) {
  const auto index = static_cast<std::size_t>(intent);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

// Full Unicode upper-casing, so "simple_code" becomes "SIMPLE_CODE" and maps to index 1. The extra
// "SIMPLECODE" spelling is also accepted, and any other name yields UNKNOWN.
Intent intent_from_name(std::string_view name) {
  const std::string upper = to_upper(name);
  if (upper == "SIMPLECODE") return Intent::SIMPLE_CODE;
  for (std::size_t i = 0; i + 1 < kNames.size(); ++i) {
    if (upper == kNames[i]) return static_cast<Intent>(i);
  }
  return Intent::UNKNOWN;
}

// Searches from the end; returns nullptr when no message has the User role.
const api_types::ChatMessage* last_user_message(std::span<const api_types::ChatMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == api_types::Role::User) return &*it;
  }
  return nullptr;
}

IntentClassification classify_fast(std::span<const api_types::ChatMessage> messages) {
  const api_types::ChatMessage* message = last_user_message(messages);
  if (message == nullptr) return no_user_message();

  // The joined text of the lower-cased copy: texts lower-cased one by one,
  // then joined by "\n" as the substring test would join them.
  std::string lowered;
  std::string_view haystack;
  if (const auto* text = std::get_if<api_types::MessageContent::Text>(&message->content.value)) {
    if (text->empty()) return no_user_message();
    // ASCII text is scanned in place with no copy; other text is lower-cased in full.
    if (is_ascii(*text)) {
      haystack = *text;
    } else {
      append_lower(*text, lowered);
      haystack = lowered;
    }
  } else if (const auto* parts = std::get_if<api_types::MessageContent::Parts>(&message->content.value)) {
    if (parts->empty()) return no_user_message();
    bool first = true;
    // Non-text parts are skipped. With no text parts at all, the haystack is empty and falls to
    // the no-match result.
    for (const api_types::ContentPart& part : *parts) {
      const auto* text = std::get_if<api_types::ContentPart::Text>(&part.value);
      if (text == nullptr) continue;
      if (!first) lowered.push_back('\n');
      first = false;
      append_lower(text->text, lowered);
    }
    haystack = lowered;
  } else {
    return no_user_message();  // null or absent content
  }

  // The row indexes INTENT_KEYWORDS.
  const std::uint8_t row = matcher().first_rule(haystack);
  if (row == KeywordMatcher::kNone) {
    return {Intent::UNKNOWN, 0.3f, "No patterns matched, using default", std::nullopt};
  }
  const KeywordRule& rule = INTENT_KEYWORDS[row];
  return {rule.intent, rule.confidence, std::string(rule.reasoning), std::nullopt};
}

// Case-sensitive. A plain text is searched in place; any other form is searched in the string that
// api_types::text builds.
bool content_contains(const api_types::MessageContent& content, std::string_view needle) {
  if (const auto* text = std::get_if<api_types::MessageContent::Text>(&content.value)) {
    return std::string_view(*text).find(needle) != std::string_view::npos;
  }
  return api_types::text(content).find(needle) != std::string::npos;
}

// Text parts are replaced by lower-cased copies and all other parts are copied as they are, in the
// same order.
std::vector<api_types::ContentPart> lowercase_content_parts(const std::vector<api_types::ContentPart>& parts) {
  std::vector<api_types::ContentPart> out;
  out.reserve(parts.size());
  for (const api_types::ContentPart& part : parts) {
    if (const auto* text = std::get_if<api_types::ContentPart::Text>(&part.value)) {
      out.push_back(api_types::ContentPart{api_types::ContentPart::Text{to_lower(text->text)}});
    } else {
      out.push_back(part);
    }
  }
  return out;
}

}  // namespace tarnwick::intent
