/*
 * Reads the chat request types from a json::Reader into typed values, leaving the first fault in
 * the reader. ChatCompletionRequest::from_json builds a Reader over the body and calls read for
 * the request. Each record read passes a RecordInfo (name, keys, required-field bitmask) and a
 * per-index field lambda to detail::read_record, which reaches read_record_impl. The lambda calls
 * the read_field overloads for scalars and nested types. MessageContent and ToolChoice have no
 * tag, so read_shape reads them whole while a ShapeMatch records how members or elements met each
 * candidate shape; whether the value fits is decided only afterwards.
 */
#include <array>
#include <cmath>
#include <limits>

#include "api_types/read_record.hpp"

namespace tarnwick::api_types {

using json::Number;
using json::Reader;

namespace detail {

namespace {

// Only '-' or a digit can begin a JSON number, so anything else gets an invalid-type fault instead
// of a number-syntax fault.
bool is_number_start(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// Narrows to the nearest float; beyond the float range that is infinity.
float narrow(double d) {
  // Halfway between FLT_MAX and 2^128: from here on the nearest is infinity.
  constexpr double kLimit = 0x1.ffffffp127;
  // NaN fails both comparisons below, so it is handled first.
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d >= kLimit) return std::numeric_limits<float>::infinity();
  if (d <= -kLimit) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A value that is not a number gets an invalid-type fault naming the expected type. Numbers are
// read first, then judged by kind. For u32, -1 is a Negative and gives "invalid value: … expected
// u32", while 1.5 is a Float and gives "invalid type: …".
template <typename U>
bool read_unsigned(Reader& r, U& out, std::string_view expected) {
  if (!is_number_start(r.peek())) return r.fail_invalid_type(expected);
  Number n;
  if (!r.read_number(n)) return false;
  const auto fault = [&](std::string_view what) {
    std::string message(what);
    message += json::describe_number(n);
    message += ", expected ";
    message += expected;
    return r.fail_data(std::move(message));
  };
  switch (n.kind) {
    case Number::Kind::Unsigned:
      // Example for u32: 4294967296 is above the maximum and becomes an invalid-value fault
      // instead of wrapping.
      if (n.u > std::numeric_limits<U>::max()) return fault("invalid value: ");
      out = static_cast<U>(n.u);
      return true;
    case Number::Kind::Negative: return fault("invalid value: ");
    case Number::Kind::Float: return fault("invalid type: ");
  }
  return false;
}

}  // namespace

// Only a quote can start a string. Numbers, objects and null get an invalid-type fault.
bool read_field(Reader& r, std::string& out) {
  if (r.peek() != '"') return r.fail_invalid_type("a string");
  return r.read_string(out);
}

// Integers of either sign are converted directly. Floats go through narrow, because casting a
// double beyond the float range is undefined. No range fault is raised: too large a value becomes
// infinity.
bool read_field(Reader& r, float& out) {
  if (!is_number_start(r.peek())) return r.fail_invalid_type("f32");
  Number n;
  if (!r.read_number(n)) return false;
  switch (n.kind) {
    case Number::Kind::Unsigned: out = static_cast<float>(n.u); break;
    case Number::Kind::Negative: out = static_cast<float>(n.i); break;
    case Number::Kind::Float: out = narrow(n.d); break;
  }
  return true;
}

bool read_field(Reader& r, std::uint32_t& out) { return read_unsigned(r, out, "u32"); }

bool read_field(Reader& r, std::uint64_t& out) { return read_unsigned(r, out, "u64"); }

// Only 't' or 'f' can start true or false; read_bool checks the rest of the word.
bool read_field(Reader& r, bool& out) {
  const int c = r.peek();
  if (c != 't' && c != 'f') return r.fail_invalid_type("a boolean");
  return r.read_bool(out);
}

// Any JSON value is accepted as it is, null included.
bool read_field(Reader& r, json::Value& out) { return r.read_value(out); }

// The field readers are type-erased: field is an opaque pointer to the caller's lambda, and call
// invokes it with a key index. Objects match members to keys by name and skip unknown keys. Arrays
// map elements to keys by position. Anything else is an invalid-type fault.
bool read_record_impl(Reader& r, const RecordInfo& info, void* field,
                      bool (*call)(Reader&, void*, std::size_t)) {
  const int c = r.peek();
  const std::size_t count = info.keys.size();
  if (c == '{') {
    std::uint32_t seen = 0;
    std::size_t idx = 0;
    const bool ok = r.read_members(
        [&](std::string_view key) {
          // idx is shared between the key callback and the value callback, so each value is read
          // with the index its key just set.
          idx = 0;
          while (idx < count && !same_key(info.keys[idx], key)) ++idx;
          // For an unknown key, idx is left equal to count, so the value callback skips the value
          // instead of reading it.
          if (idx == count) return true;
          const std::uint32_t bit = std::uint32_t{1} << idx;
          // Bit idx of seen marks field idx as already read, so a second occurrence of the same
          // key is a duplicate-field fault.
          if ((seen & bit) != 0) {
            r.fail_data_unplaced("duplicate field `" + std::string(key) + "`");
            r.fix_position('}');
            return false;
          }
          seen |= bit;
          return true;
        },
        [&] {
          // A known index reads into its field; an unknown one skips the value. On failure
          // fix_position is called with the closing brace.
          if (idx < count ? call(r, field, idx) : r.skip_value()) return true;
          r.fix_position('}');
          return false;
        });
    if (!ok) return false;
    // Example: the request requires 0b11 (model, messages). An object with only "model" leaves
    // seen 0b01, so missing is 0b10. ctz gives 1, and the fault is "missing field `messages`".
    const std::uint32_t missing = info.required & ~seen;
    if (missing != 0) {
      // ctz takes the lowest set bit, so the first missing key in key order is named. missing is
      // nonzero here, which ctz needs.
      const auto first_missing = static_cast<std::size_t>(__builtin_ctz(missing));
      return r.fail_data("missing field `" + std::string(info.keys[first_missing]) + "`");
    }
    return true;
  }
  // In the array form, a record needs one element per key, in key order. For example, Tool given
  // ["function"] ends at i = 1 and faults with "invalid length 1, expected struct Tool with 2
  // elements".
  if (c == '[') {
    if (!r.begin_array()) return false;
    bool first = true;
    for (std::size_t i = 0; i < count; ++i) {
      const int e = r.next_element(first);
      if (e < 0) return false;
      if (e == 0) {
        r.end_array();
        return r.fail_data("invalid length " + std::to_string(i) + ", expected struct " +
                           std::string(info.name) + " with " + std::to_string(count) +
                           (count == 1 ? " element" : " elements"));
      }
      r.push_index(i);
      if (!call(r, field, i)) {
        r.fix_position(']');
        return false;
      }
      r.pop();
    }
    // Any elements beyond count are left to end_fixed_array.
    return r.end_fixed_array();
  }
  return r.fail_invalid_type("struct " + std::string(info.name));
}

}  // namespace detail

using detail::read_field;

// --- Role ---------------------------------------------------------------------

namespace {

// The position in kNames becomes the Role value; for example, "tool" is index 3. Any other text is
// an unknown-variant fault listing all five names.
bool role_from_text(Reader& r, std::string_view text, Role& out) {
  // In the order of the enum's values.
  static constexpr std::array<std::string_view, 5> kNames = {"system", "user", "assistant", "tool", "developer"};
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (detail::same_key(text, kNames[i])) {
      out = static_cast<Role>(i);
      return true;
    }
  }
  return r.fail_data("unknown variant `" + std::string(text) +
                     "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`");
}

}  // namespace

// A role comes either as a string or as a one-member object whose value is null. Anything else is
// a syntax fault, reported as EOF when the input has ended.
bool read(Reader& r, Role& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string text;
    return r.read_string(text) && role_from_text(r, text, out);
  }
  if (c != '{') return r.fail_syntax_past(c == Reader::kEnd ? "EOF while parsing a value" : "expected value");
  // {"user": null}: the role as the key of a one-member object.
  if (!r.begin_object()) return false;
  bool first = true;
  const int k = r.next_key(first);
  if (k < 0) return false;
  // An empty object {} names no role.
  if (k == 0) return r.fail_syntax_past("expected value");
  if (!role_from_text(r, r.key(), out) || !r.member_colon()) return false;
  r.push_variant();
  // The member value must be null; for example, {"user": 1} is an invalid-type fault expecting a
  // unit.
  if (r.peek() != 'n') return r.fail_invalid_type("unit");
  if (!r.read_null()) return false;
  r.pop();
  const int end = r.peek();
  // A second member or any other trailing content before '}' is a syntax fault.
  if (end != '}') {
    return r.fail_syntax_past(end == Reader::kEnd ? "EOF while parsing an object" : "expected value");
  }
  r.end_object();
  return true;
}

// --- Untagged variants -------------------------------------------------------
// Content and tool choice are read whole, with the full checks and budget of
// a generic value, while their shapes are tried on the way. A value that fits
// no shape is one fixed fault once it has been read to its end.

namespace {

// Marks a key or element that matches no field; such a value is only checked, never stored.
constexpr int kNoField = -1;

// How the members or elements of one value matched a shape's fields.
struct ShapeMatch {
  // object and array record which form was seen; a value of any other kind leaves both false, so
  // no shape fits.
  bool object = false;
  bool array = false;
  std::size_t elements = 0;
  // count saturates at 2, which is enough to tell "absent", "once" and "repeated" apart. A good
  // flag goes false when any occurrence of its field does not fit.
  std::array<std::uint8_t, 3> count{};
  std::array<bool, 3> good{true, true, true};

  // Object form: required fields once, optional ones at most once, all fitting.
  bool object_fits(std::initializer_list<std::size_t> required, std::initializer_list<std::size_t> optional = {}) const {
    if (!object) return false;
    for (std::size_t i : required) {
      if (count[i] != 1 || !good[i]) return false;
    }
    for (std::size_t i : optional) {
      if (count[i] > 1 || !good[i]) return false;
    }
    return true;
  }
  // Array form: exactly n elements, all fitting.
  bool array_fits(std::size_t n) const {
    // Fields a shape does not use keep good true, so checking all three flags is harmless.
    return array && elements == n && good[0] && good[1] && good[2];
  }
};

// Reads one value of any kind, matching object members by key and array
// elements by element_field(i) against field readers. field(i, fits) reads
// field i's value, clearing fits when it does not fit; false is a reader fault.
template <std::size_t N, typename Field, typename ElementField>
bool read_shape(Reader& r, const std::array<std::string_view, N>& keys, ShapeMatch& m, Field&& field,
                ElementField&& element_field) {
  // An unmatched member or element is still read and checked; a matched one counts toward its
  // field and may clear its good flag.
  const auto member = [&](int idx) {
    if (idx == kNoField) return r.check_value();
    const auto i = static_cast<std::size_t>(idx);
    if (m.count[i] < 2) ++m.count[i];
    bool fits = true;
    if (!field(i, fits)) return false;
    if (!fits) m.good[i] = false;
    return true;
  };
  const int c = r.peek();
  if (c == '{') {
    m.object = true;
    int idx = kNoField;
    return r.read_members(
        [&](std::string_view key) {
          idx = kNoField;
          for (std::size_t i = 0; i < N; ++i) {
            // There is no break, so a later matching key would win; the shapes' keys are distinct,
            // so at most one matches.
            if (detail::same_key(keys[i], key)) idx = static_cast<int>(i);
          }
          return true;
        },
        [&] { return member(idx); });
  }
  if (c == '[') {
    m.array = true;
    return r.read_elements([&](std::uint64_t i) {
      ++m.elements;
      return member(element_field(static_cast<std::size_t>(i)));
    });
  }
  // Scalars are read and checked in full, so the caller sees a complete value before deciding on a
  // mismatch.
  return r.check_value();
}

// Elements map to fields in order, for records without a tag.
auto in_order(std::size_t n) {
  // Example with n = 2: elements 0 and 1 map to fields 0 and 1, and element 2 maps to kNoField.
  // The extra element still raises elements, so array_fits(2) then fails.
  return [n](std::size_t i) { return i < n ? static_cast<int>(i) : kNoField; };
}

// A non-string is not a fault: it is read through check_value and only marks the shape as not
// fitting.
bool shape_string(Reader& r, std::string& out, bool& fits) {
  if (r.peek() == '"') return r.read_string(out);
  fits = false;
  return r.check_value();
}

// url is required and detail is optional. An explicit null detail resets it to absent. Both
// {"url": "x"} and ["x", null] fit, while ["x"] does not.
bool shape_image_url(Reader& r, ImageUrl& out, bool& fits) {
  static constexpr std::array<std::string_view, 2> kKeys = {"url", "detail"};
  ShapeMatch m;
  const bool ok = read_shape(
      r, kKeys, m,
      [&](std::size_t i, bool& f) {
        if (i == 0) return shape_string(r, out.url, f);
        if (r.peek() == 'n') {
          out.detail.reset();
          return r.read_null();
        }
        return shape_string(r, out.detail.emplace(), f);
      },
      in_order(2));
  if (!ok) return false;
  fits = m.object_fits({0}, {1}) || m.array_fits(2);
  return true;
}

// Tag of a content part: "text" or 0, "image_url" or 1.
bool shape_tag(Reader& r, int& tag, bool& fits) {
  tag = kNoField;
  const int c = r.peek();
  if (c == '"') {
    std::string s;
    if (!r.read_string(s)) return false;
    if (s == "text") tag = 0;
    if (s == "image_url") tag = 1;
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!r.read_number(n)) return false;
    if (n.kind == Number::Kind::Unsigned && n.u <= 1) tag = static_cast<int>(n.u);
  } else if (!r.check_value()) {
    return false;
  }
  fits = tag != kNoField;
  return true;
}

// text and image are read into locals and moved into out only when the part fits, so a mismatch
// leaves out unchanged.
bool shape_part(Reader& r, ContentPart& out, bool& fits) {
  static constexpr std::array<std::string_view, 3> kKeys = {"type", "text", "image_url"};
  int tag = kNoField;
  std::string text;
  ImageUrl image;
  ShapeMatch m;
  const bool ok = read_shape(
      r, kKeys, m,
      [&](std::size_t i, bool& f) {
        if (i == 0) return shape_tag(r, tag, f);
        if (i == 1) return shape_string(r, text, f);
        return shape_image_url(r, image, f);
      },
      // [tag, field]: the field's meaning follows from the tag before it.
      [&](std::size_t i) {
        // In the array form, element 0 is always the tag. Element 1 maps to the field the tag
        // selects: ["text", "hi"] maps "hi" to the text field, and ["image_url", {…}] maps it to
        // the image field.
        if (i == 0) return 0;
        return i == 1 && tag != kNoField ? tag + 1 : kNoField;
      });
  if (!ok) return false;
  fits = false;
  if (tag == kNoField) return true;
  const auto field = static_cast<std::size_t>(tag + 1);
  // The object form needs type and the tag's own field exactly once, as in {"type": "text",
  // "text": "a"}. The array form needs exactly two elements, with the tag and its field both
  // fitting.
  fits = m.object_fits({0, field}) || (m.array && m.elements == 2 && m.good[0] && m.good[field]);
  if (fits) {
    if (tag == 0) {
      out.value = ContentPart::Text{std::move(text)};
    } else {
      out.value = std::move(image);
    }
  }
  return true;
}

bool shape_tool_choice_function(Reader& r, ToolChoiceFunction& out, bool& fits) {
  static constexpr std::array<std::string_view, 1> kKeys = {"name"};
  ShapeMatch m;
  // Fits as {"name": "f"} or ["f"].
  if (!read_shape(r, kKeys, m, [&](std::size_t, bool& f) { return shape_string(r, out.name, f); }, in_order(1))) {
    return false;
  }
  fits = m.object_fits({0}) || m.array_fits(1);
  return true;
}

bool shape_tool_choice_object(Reader& r, ToolChoiceObject& out, bool& fits) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "function"};
  ShapeMatch m;
  const bool ok = read_shape(
      r, kKeys, m,
      [&](std::size_t i, bool& f) {
        return i == 0 ? shape_string(r, out.type, f) : shape_tool_choice_function(r, out.function, f);
      },
      in_order(2));
  if (!ok) return false;
  // Both type and function are required, as an object or as a two-element array.
  fits = m.object_fits({0, 1}) || m.array_fits(2);
  return true;
}

}  // namespace

// The content is a string, null or a list of parts; every other kind ends in the no-variant fault.
// An empty list fits and gives an empty parts list.
bool read(Reader& r, MessageContent& out) {
  const int c = r.peek();
  if (c == '"') {
    std::string text;
    if (!r.read_string(text)) return false;
    out.value = std::move(text);
    return true;
  }
  if (c == 'n') {
    if (!r.read_null()) return false;
    out.value = MessageContent::Null{};
    return true;
  }
  bool fits = false;
  if (c == '[') {
    MessageContent::Parts parts;
    fits = true;
    const bool ok = r.read_elements([&](std::uint64_t) {
      bool part_fits = true;
      if (!shape_part(r, parts.emplace_back(), part_fits)) return false;
      // Reading continues after a part fails to fit, so the whole array is still read and checked
      // before the fault is raised.
      fits = fits && part_fits;
      return true;
    });
    if (!ok) return false;
    if (fits) {
      out.value = std::move(parts);
      return true;
    }
  } else if (!r.check_value()) {
    return false;
  }
  return r.fail_data_unplaced("data did not match any variant of untagged enum MessageContent");
}

bool read(Reader& r, ToolChoice& out) {
  // Any string is taken as the mode without checking its value.
  if (r.peek() == '"') {
    std::string mode;
    if (!r.read_string(mode)) return false;
    out.value = std::move(mode);
    return true;
  }
  ToolChoiceObject object;
  bool fits = true;
  // Non-object values also go through here: the shape reader checks them, and since neither form
  // was seen, fits ends false.
  if (!shape_tool_choice_object(r, object, fits)) return false;
  if (!fits) return r.fail_data_unplaced("data did not match any variant of untagged enum ToolChoice");
  out.value = std::move(object);
  return true;
}

// --- Records -----------------------------------------------------------------

bool read(Reader& r, ToolCallFunction& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "arguments"};
  // Both name and arguments are required.
  static constexpr detail::RecordInfo kInfo{"ToolCallFunction", kKeys, 0b11};
  return detail::read_record(r, kInfo, [&f = out](Reader& rd, std::size_t i) {
    return read_field(rd, i == 0 ? f.name : f.arguments);
  });
}

bool read(Reader& r, ToolCall& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "type", "function"};
  static constexpr detail::RecordInfo kInfo{"ToolCall", kKeys, 0b111};
  return detail::read_record(r, kInfo, [&c = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, c.id);
      case 1: return read_field(rd, c.type);
      default: return read_field(rd, c.function);
    }
  });
}

bool read(Reader& r, ChatMessage& out) {
  static constexpr std::array<std::string_view, 5> kKeys = {"role", "content", "name", "tool_call_id", "tool_calls"};
  // Only role is required.
  static constexpr detail::RecordInfo kInfo{"ChatMessage", kKeys, 0b00001};
  // Stays so when the object has no "content" member.
  out.content.value = MessageContent::Absent{};
  // A "content": null member overwrites the Absent preset with Null, so a missing content and a
  // null content stay distinct.
  return detail::read_record(r, kInfo, [&m = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, m.role);
      case 1: return read_field(rd, m.content);
      case 2: return read_field(rd, m.name);
      case 3: return read_field(rd, m.tool_call_id);
      default: return read_field(rd, m.tool_calls);
    }
  });
}

bool read(Reader& r, ToolFunction& out) {
  static constexpr std::array<std::string_view, 3> kKeys = {"name", "description", "parameters"};
  // Only name is required.
  static constexpr detail::RecordInfo kInfo{"ToolFunction", kKeys, 0b001};
  return detail::read_record(r, kInfo, [&f = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, f.name);
      case 1: return read_field(rd, f.description);
      // Not the optional rule: a null given is kept as the value null.
      default: return read_field(rd, f.parameters.emplace());
    }
  });
}

bool read(Reader& r, Tool& out) {
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "function"};
  static constexpr detail::RecordInfo kInfo{"Tool", kKeys, 0b11};
  return detail::read_record(r, kInfo, [&t = out](Reader& rd, std::size_t i) {
    return i == 0 ? read_field(rd, t.type) : read_field(rd, t.function);
  });
}

bool read(Reader& r, Stop& out) {
  // Anything but a string is read as the list, with the list's faults.
  if (r.peek() == '"') return read_field(r, out.emplace<std::string>());
  // For example, 5 or {} reach the list reader and fail there as not being a list.
  return read_field(r, out.emplace<std::vector<std::string>>());
}

bool read(Reader& r, StreamOptions& out) {
  static constexpr std::array<std::string_view, 1> kKeys = {"include_usage"};
  static constexpr detail::RecordInfo kInfo{"StreamOptions", kKeys, 0b1};
  return detail::read_record(r, kInfo, [&s = out](Reader& rd, std::size_t) {
    return read_field(rd, s.include_usage);
  });
}

bool read(Reader& r, ChatCompletionRequest& out) {
  static constexpr std::array<std::string_view, 10> kKeys = {"model", "messages", "temperature", "top_p", "max_tokens", "stream", "stream_options", "tools",
       "tool_choice", "stop"};
  // Only model and messages are required; every other field may be left out.
  static constexpr detail::RecordInfo kInfo{"ChatCompletionRequest", kKeys, 0b11};
  return detail::read_record(r, kInfo, [&q = out](Reader& rd, std::size_t i) {
    switch (i) {
      case 0: return read_field(rd, q.model);
      case 1: return read_field(rd, q.messages);
      case 2: return read_field(rd, q.temperature);
      case 3: return read_field(rd, q.top_p);
      case 4: return read_field(rd, q.max_tokens);
      case 5: return read_field(rd, q.stream);
      case 6: return read_field(rd, q.stream_options);
      case 7: return read_field(rd, q.tools);
      case 8: return read_field(rd, q.tool_choice);
      default: return read_field(rd, q.stop);
    }
  });
}

std::expected<ChatCompletionRequest, json::JsonReadError> ChatCompletionRequest::from_json(std::string_view body) {
  Reader r(body);
  ChatCompletionRequest req;
  // The reader holds the first fault, and take_error hands it out as a syntax or data error.
  if (!read(r, req)) return std::unexpected(r.take_error());
  return req;
}

}  // namespace tarnwick::api_types
