/*
 * Maps a classification to a RoutingDecision under a routing section, with the helpers that
 * decision needs: a case-insensitive lookup of intent names in the configured lists and an
 * exponent-free confidence formatter for log text. decide_route checks in a fixed order: the local
 * list, the remote list, the confidence threshold, then a fixed table per intent. The first rule
 * that applies returns and writes the one debug record.
 */
#include "intent/routing.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "log/log.hpp"

namespace tarnwick::intent {

std::string_view routing_decision_name(RoutingDecision decision) {
  switch (decision) {
    case RoutingDecision::LOCAL_ONLY:
      return "local_only";
    case RoutingDecision::LOCAL_THEN_REMOTE:
      return "local_then_remote";
    case RoutingDecision::REMOTE_ONLY:
      // Breaking out lets the final return also cover any value outside the three enumerators.
      break;
  }
  return "remote_only";
}

namespace {

constexpr std::string_view kTarget = "tarnwick::intent";

// Only 'A'..'Z' change: for bytes below 'A' the subtraction wraps to a large unsigned value, so
// every other byte, UTF-8 bytes included, passes unchanged.
unsigned char fold(unsigned char c) { return static_cast<unsigned>(c - 'A') < 26u ? c + 0x20 : c; }

bool equal_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool intent_in_list(std::span<const std::string> list, Intent intent) {
  const std::string_view name = intent_name(intent);
  for (const std::string& entry : list) {
    if (equal_ascii_folded(entry, name)) return true;
  }
  return false;
}

std::string format_confidence(float confidence) {
  if (std::isnan(confidence)) return "NaN";
  if (std::isinf(confidence)) return confidence < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are
  // then placed without an exponent, padded with zeros where needed.
  std::array<char, 32> buf;
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), confidence,
                                       std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  const std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e = sci.find('e');
  std::string out;
  std::string digits;
  // The sign goes straight into out while the mantissa's digits, without its point, collect in
  // digits; -0.0f therefore prints as "-0".
  for (char c : sci.substr(0, e)) {
    if (c == '-') {
      out.push_back('-');
    } else if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes the exponent with a '+' or '-' sign, and integer from_chars accepts no leading
  // '+', so it is stepped over.
  const char* exp_begin = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  std::from_chars(exp_begin, exp_text.data() + exp_text.size(), exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  // 0.75f is 7.5e-01: digits "75", exponent -1, point 0, so this branch gives "0.75"; 1.5e-05
  // gives point -4 and "0.000015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

RoutingDecision decide_route(const config::RoutingConfig& routing, const IntentClassification& classification) {
  const Intent intent = classification.intent;
  // The lists are checked before confidence, so a listed intent goes its way even at confidence 0;
  // an intent in both lists goes local.
  if (intent_in_list(routing.local_only_intents, intent)) {
    log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (explicit)", intent);
    return RoutingDecision::LOCAL_ONLY;
  }
  if (intent_in_list(routing.remote_only_intents, intent)) {
    log::debug(kTarget, "Routing: {} -> REMOTE_ONLY (explicit)", intent);
    return RoutingDecision::REMOTE_ONLY;
  }
  const bool to_remote = routing.uncertain_fallback_to_remote;
  // A comparison with NaN is false, so NaN on either side is low confidence.
  if (!(classification.confidence >= routing.confidence_threshold)) {
    // DEBUG at 0.5 under threshold 0.7 goes REMOTE_ONLY when the fallback flag is set, otherwise
    // LOCAL_THEN_REMOTE.
    if (to_remote) {
      TW_LOG(log::Level::Debug, kTarget, "Routing: {} ({}) -> REMOTE_ONLY (low confidence fallback)",
             intent, format_confidence(classification.confidence));
      return RoutingDecision::REMOTE_ONLY;
    }
    TW_LOG(log::Level::Debug, kTarget, "Routing: {} ({}) -> LOCAL_THEN_REMOTE (low confidence)", intent,
           format_confidence(classification.confidence));
    return RoutingDecision::LOCAL_THEN_REMOTE;
  }
  // Confidence is at or above the threshold here: with threshold 0.7, SHELL at 0.8 goes LOCAL_ONLY
  // and EXPLORATION at 0.7 goes REMOTE_ONLY.
  switch (intent) {
    case Intent::SHELL:
    case Intent::META:
      log::debug(kTarget, "Routing: {} -> LOCAL_ONLY (high confidence)", intent);
      return RoutingDecision::LOCAL_ONLY;
    case Intent::SIMPLE_CODE:
    case Intent::DEBUG:
    case Intent::REVIEW:
    case Intent::VISION:
      log::debug(kTarget, "Routing: {} -> LOCAL_THEN_REMOTE", intent);
      return RoutingDecision::LOCAL_THEN_REMOTE;
    case Intent::ARCHITECTURE:
    case Intent::EXPLORATION:
      log::debug(kTarget, "Routing: {} -> REMOTE_ONLY", intent);
      return RoutingDecision::REMOTE_ONLY;
    case Intent::UNKNOWN:
      break;
  }
  // A confident UNKNOWN gets the same choice as a low-confidence result, under the same flag.
  if (to_remote) {
    log::debug(kTarget, "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)");
    return RoutingDecision::REMOTE_ONLY;
  }
  log::debug(kTarget, "Routing: UNKNOWN -> LOCAL_THEN_REMOTE");
  return RoutingDecision::LOCAL_THEN_REMOTE;
}

}  // namespace tarnwick::intent
