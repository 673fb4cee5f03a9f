/*
 * Checks that chat requests and responses the readers accept survive being written and read back.
 * roundtrip_fault reads the bytes, writes the value (to_json for requests, the local writer for
 * responses), reads that again and compares it with the first value after normalizing; a second
 * writing must then reproduce itself byte for byte. chat_fault runs the request check and then the
 * response check. Bytes the reader rejects are never a fault.
 */
#include "fuzz/roundtrip.hpp"
#include "fuzz/targets.hpp"

#include <cmath>

#include "api_types/types.hpp"
#include "api_types/write.hpp"
#include "json/writer.hpp"

namespace tarnwick::fuzz {

namespace {

using namespace api_types;

// A number with no finite value is written as null by design, so on the
// way back it is absent (a float field) or null (inside "parameters").
void drop_non_finite(std::optional<float>& v) {
  if (v && !std::isfinite(*v)) v.reset();
}

// Recurses through arrays and object members; only non-finite doubles become null, so e.g. [1.5,
// inf] turns into [1.5, null].
void drop_non_finite(json::Value& v) {
  if (const double* d = v.if_double(); d && !std::isfinite(*d)) {
    v = json::Value(nullptr);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) drop_non_finite(e);
  } else if (auto* o = v.if_object()) {
    for (auto& [k, e] : *o) drop_non_finite(e);
  }
}

// Taken by value, so the caller's value is left as read while the copy gets the shape the writer
// produces.
ChatCompletionRequest as_written(ChatCompletionRequest r) {
  drop_non_finite(r.temperature);
  drop_non_finite(r.top_p);
  if (r.tools) {
    for (auto& t : *r.tools) {
      if (t.function.parameters) drop_non_finite(*t.function.parameters);
    }
  }
  return r;
}

// Answers are only ever read by the proxy; this writer exists for the check.
std::string write_response(const ChatCompletionResponse& r) {
  // Only the fields listed here go out; a field the reader keeps but this writer skips would show
  // up as "reads to another value".
  std::string out = "{\"id\":";
  json::write_string(out, r.id);
  out += ",\"object\":";
  json::write_string(out, r.object);
  out += ",\"created\":";
  json::write_u64(out, r.created);
  out += ",\"model\":";
  json::write_string(out, r.model);
  out += ",\"choices\":[";
  for (std::size_t i = 0; i < r.choices.size(); ++i) {
    if (i != 0) out.push_back(',');
    out += "{\"index\":";
    json::write_u64(out, r.choices[i].index);
    out += ",\"message\":";
    to_json(out, r.choices[i].message);
    out += ",\"finish_reason\":";
    json::write_string(out, r.choices[i].finish_reason);
    out.push_back('}');
  }
  out += "],\"usage\":{\"prompt_tokens\":";
  json::write_u64(out, r.usage.prompt_tokens);
  out += ",\"completion_tokens\":";
  json::write_u64(out, r.usage.completion_tokens);
  out += ",\"total_tokens\":";
  json::write_u64(out, r.usage.total_tokens);
  out += "}}";
  return out;
}

std::string write_value(const ChatCompletionRequest& r) { return to_json(r); }
std::string write_value(const ChatCompletionResponse& r) { return write_response(r); }
ChatCompletionRequest normalized(ChatCompletionRequest r) { return as_written(std::move(r)); }
// Responses are compared with the first reading unchanged.
ChatCompletionResponse normalized(ChatCompletionResponse r) { return r; }

template <typename T>
std::optional<std::string> roundtrip_fault(std::string_view bytes) {
  auto first = T::from_json(bytes);
  // A rejected input ends the check without a fault: the property covers only what the reader
  // accepts.
  if (!first) return std::nullopt;
  const std::string written = write_value(*first);
  auto second = T::from_json(written);
  if (!second) return "written form does not read: " + second.error().text() + "\n" + written;
  // The comparison uses the normalized first value, since non-finite floats went out as null and
  // come back absent or null.
  if (!(*second == normalized(std::move(*first)))) return "written form reads to another value:\n" + written;
  // After one writing the value has its final form: writing it again and
  // reading that gives the same value and the same bytes.
  const std::string rewritten = write_value(*second);
  auto third = T::from_json(rewritten);
  // The third reading must equal the second and write the same bytes, so one writing is already
  // the fixed point.
  if (!third || !(*third == *second) || write_value(*third) != rewritten)
    return "rewriting is not stable:\n" + rewritten;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> request_roundtrip_fault(std::string_view bytes) {
  return roundtrip_fault<ChatCompletionRequest>(bytes);
}

std::optional<std::string> response_roundtrip_fault(std::string_view bytes) {
  return roundtrip_fault<ChatCompletionResponse>(bytes);
}

}  // namespace tarnwick::fuzz

namespace tarnwick::fuzz {

Fault chat_fault(std::string_view bytes) {
  // A request fault returns at once, so the response check runs only when the request check
  // passed.
  if (auto fault = request_roundtrip_fault(bytes)) return "as request: " + *fault;
  if (auto fault = response_roundtrip_fault(bytes)) return "as response: " + *fault;
  return std::nullopt;
}

bool request_accepted(std::string_view bytes) {
  return api_types::ChatCompletionRequest::from_json(bytes).has_value();
}

bool response_accepted(std::string_view bytes) {
  return api_types::ChatCompletionResponse::from_json(bytes).has_value();
}

}  // namespace tarnwick::fuzz
