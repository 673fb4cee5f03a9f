/*
 * Tests Value's number identity, its compact writer and the parse-write round trip. Unsigned and
 * signed integers with the same value compare equal, an integer never equals a float, and object
 * keys are written in byte order.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace tarnwick::json {
namespace {

TEST(Value, IntegersHaveOneRepresentation) {
  EXPECT_EQ(Value(5u), Value(5));
  EXPECT_EQ(Value(std::uint64_t{1} << 63).to_json(), "9223372036854775808");
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_TRUE(Value(std::uint64_t{7}).if_int64());
}

TEST(Value, WritesCompactWithKeysInByteOrder) {
  const Value v = Value::Object{
      {"type", "object"},
      {"required", Value::Array{"a"}},
      {"\xC3\xA9", nullptr},
      {"Z", Value::Array{1, -2, 2.5, true, Value::Object{}}},
  };
  // "Z" sorts first as an uppercase byte, and the key whose bytes are at or above 0x80 sorts last.
  EXPECT_EQ(v.to_json(), "{\"Z\":[1,-2,2.5,true,{}],\"required\":[\"a\"],\"type\":\"object\",\"\xC3\xA9\":null}");
}

TEST(Value, ReadsBackWhatItWrites) {
  const char* texts[] = {
      R"({"a":[1,-1,0.5,1e+300,"x\n",null,{"b":{}}],"c":false})",
      R"([18446744073709551615,-9223372036854775808])",
  };
  for (const char* t : texts) {
    auto v = parse_value(t);
    ASSERT_TRUE(v) << v.error().text();
    auto again = parse_value(v->to_json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v) << t;
  }
}

}  // namespace
}  // namespace tarnwick::json
