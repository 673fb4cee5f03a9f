/*
 * Turns a Value into compact JSON by visiting its variant. Scalars and strings go to the writer
 * functions, while arrays and objects are bracketed here and recurse through Value::write for each
 * element or member value. to_json wraps write around a fresh string.
 */
#include "json/value.hpp"

#include "json/writer.hpp"

namespace tarnwick::json {

void Value::write(std::string& out) const {
  struct Visit {
    std::string& out;
    void operator()(std::nullptr_t) const { write_null(out); }
    void operator()(bool b) const { write_bool(out, b); }
    void operator()(std::int64_t i) const { write_i64(out, i); }
    void operator()(std::uint64_t u) const { write_u64(out, u); }
    void operator()(double d) const { write_f64(out, d); }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != 0) out.push_back(',');
        a[i].write(out);
      }
      out.push_back(']');
    }
    void operator()(const Object& o) const {
      out.push_back('{');
      bool first = true;
      // Members come out in the map's iteration order, so equal objects serialize identically, and
      // the first flag puts commas only between members.
      for (const auto& [k, v] : o) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        v.write(out);
      }
      out.push_back('}');
    }
  };
  std::visit(Visit{out}, v_);
}

std::string Value::to_json() const {
  std::string out;
  write(out);
  return out;
}

}  // namespace tarnwick::json
