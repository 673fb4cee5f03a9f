/*
 * Reads the local server's chat-completion answer. Each record's read pairs a key table and a
 * required-field mask with a lambda that maps a field index to the member to fill, and read_record
 * walks the object or array form, calling the lambda once per field. from_json then requires that
 * the body ends right after the value.
 */
#include <array>

#include "api_types/read_record.hpp"

namespace tarnwick::api_types {

using detail::read_field;
using json::Reader;

bool read(Reader& r, Usage& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"prompt_tokens", "completion_tokens", "total_tokens"};
  // 0b111 marks all three keys as required, bit i standing for kKeys[i].
  static constexpr detail::RecordInfo kInfo{"Usage", kKeys, 0b111};
  return detail::read_record(r, kInfo, [&u = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, u.prompt_tokens);
      case 1: return read_field(rd, u.completion_tokens);
      // The default case is index 2; indices follow kKeys order, so a new key needs its case at
      // the same position.
      default: return read_field(rd, u.total_tokens);
    }
  });
}

bool read(Reader& r, ChatCompletionChoice& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"index", "message", "finish_reason"};
  static constexpr detail::RecordInfo kInfo{"ChatCompletionChoice", kKeys, 0b111};
  return detail::read_record(r, kInfo, [&c = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, c.index);
      case 1: return read_field(rd, c.message);
      default: return read_field(rd, c.finish_reason);
    }
  });
}

bool read(Reader& r, ChatCompletionResponse& out) {
  static constexpr std::array<std::string_view, 6> kKeys = {"id", "object", "created", "model", "choices", "usage"};
  // Six bits for six keys: every member of the answer, usage included, is required.
  static constexpr detail::RecordInfo kInfo{"ChatCompletionResponse", kKeys, 0b111111};
  return detail::read_record(r, kInfo, [&a = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, a.id);
      case 1: return read_field(rd, a.object);
      case 2: return read_field(rd, a.created);
      case 3: return read_field(rd, a.model);
      case 4: return read_field(rd, a.choices);
      default: return read_field(rd, a.usage);
    }
  });
}

std::expected<ChatCompletionResponse, json::JsonReadError> ChatCompletionResponse::from_json(std::string_view body) {
  Reader r(body);
  ChatCompletionResponse answer;
  if (read(r, answer)) {
    // A good read is returned only when the reader is at its end; otherwise a syntax fault is
    // recorded and control falls through to the error path.
    if (r.peek() == Reader::kEnd) return answer;
    r.fail_syntax_past("trailing characters");
  }
  // Answers are not client input: their faults carry no field path.
  json::JsonReadError error = r.take_error();
  error.path.clear();
  return std::unexpected(std::move(error));
}

}  // namespace tarnwick::api_types
