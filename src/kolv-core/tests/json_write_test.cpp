/*
 * Checks the JSON writing helpers. write_f32 prints a float as the shortest decimal that reads
 * back to the same float, adding `.0` to whole values in plain form and writing non-finite values
 * as null. write_f32_array and json_from_f32 carry that form into arrays and Json values.
 * write_json emits compact text with keys in byte order and invalid UTF-8 replaced.
 * json_strict_equal compares Json trees while keeping integers and floats apart.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "kolv/core/json.hpp"

namespace kolv::core {
namespace {

TEST(WriteF32, ShortestRoundTripText) {
  struct Case {
    float value;
    const char* text;
  };
  // Plain decimals are used here from 1e-6 up to 1e12. Exponent form is used at 1e-7 and below and
  // at 1e13 and above, with no plus sign and no leading zeros in the exponent.
  const Case cases[] = {
      {0.7f, "0.7"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {1.0f, "1.0"},
      {-1.0f, "-1.0"},
      {0.1f, "0.1"},
      {0.25f, "0.25"},
      {1.5f, "1.5"},
      {100.0f, "100.0"},
      {100000.0f, "100000.0"},
      {123456.7f, "123456.7"},
      {16777216.0f, "16777216.0"},
      {0.001f, "0.001"},
      {0.00001f, "0.00001"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1.5e-7f, "1.5e-7"},
      {1e16f, "1e16"},
      {1e20f, "1e20"},
      {3.4028235e38f, "3.4028235e38"},
      {-2.5e-10f, "-2.5e-10"},
      {1e-45f, "1e-45"},  // smallest subnormal
      {0.3f, "0.3"},
      {0.33333334f, "0.33333334"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_f32(c.value), c.text) << c.text;
}

TEST(WriteF32, NonFiniteValuesAreNull) {
  EXPECT_EQ(write_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(write_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(write_f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(WriteF32, EveryTextReadsBackToTheSameFloat) {
  // A fixed seed makes the 20000 random float bit patterns repeat from run to run, so a failure
  // can be reproduced.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint32_t> bits;
  int checked = 0;
  while (checked < 20000) {
    const std::uint32_t b = bits(rng);
    float f;
    std::memcpy(&f, &b, sizeof f);
    // NaN and infinity patterns are skipped without counting, because they are written as null.
    if (!std::isfinite(f)) continue;
    const std::string text = write_f32(f);
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    // The text parses as a double, which must narrow back to the exact same float.
    ASSERT_EQ(static_cast<float>(parsed->get<double>()), f) << text;
    ++checked;
  }
}

TEST(WriteF32, ArrayForm) {
  const std::vector<float> values = {0.7f, 0.0f, -1.0f, std::nanf("")};
  EXPECT_EQ(write_f32_array(values), "[0.7,0.0,-1.0,null]");
  EXPECT_EQ(write_f32_array({}), "[]");
}

TEST(JsonFromF32, WritesTheFloatsShortForm) {
  Json payload = {{"score", json_from_f32(0.7f)}, {"zero", json_from_f32(0.0f)}};
  EXPECT_EQ(write_json(payload), R"({"score":0.7,"zero":0.0})");
  // A plain conversion would show the float's binary expansion.
  EXPECT_NE(Json(static_cast<double>(0.7f)).dump(), "0.7");
  EXPECT_TRUE(json_from_f32(std::numeric_limits<float>::infinity()).is_null());
}

TEST(WriteJson, CompactSortedAndEscaped) {
  auto value = parse_json(R"({"b": 1, "a": ["x\u0001y\n", -2, 1.5, null], "é": true})");
  ASSERT_TRUE(value);
  EXPECT_EQ(write_json(*value), "{\"a\":[\"x\\u0001y\\n\",-2,1.5,null],\"b\":1,\"\xc3\xa9\":true}");
}

TEST(WriteJson, InvalidUtf8IsReplacedNotThrown) {
  Json value = std::string("a\xff");
  // The lone 0xFF byte becomes the three-byte U+FFFD replacement rather than an exception.
  EXPECT_EQ(write_json(value), "\"a\xef\xbf\xbd\"");
}

TEST(JsonStrictEqual, NumberKindsStayApart) {
  struct Case {
    Json a;
    Json b;
    bool equal;
  };
  // Unsigned and signed 1 are both integers and compare equal. An integer against a float of the
  // same value is unequal at any depth. The 64-bit maximum and -1 stay apart.
  const Case cases[] = {
      {Json(1u), Json(1u), true},
      {Json(1u), Json(1.0), false},
      {Json(-1), Json(-1.0), false},
      {Json(1u), Json(1), true},  // both integers, same value
      {Json(1.5), Json(1.5), true},
      {Json(2u), Json(3u), false},
      {Json(18446744073709551615u), Json(-1), false},
      {Json::array({1u, 2u}), Json::array({1u, 2u}), true},
      {Json::array({1u}), Json::array({1.0}), false},
      {Json::array({1u}), Json::array({1u, 1u}), false},
      {Json{{"a", 1u}}, Json{{"a", 1.0}}, false},
      {Json{{"a", 1u}}, Json{{"b", 1u}}, false},
      {Json{{"a", Json::array({Json{{"n", 2u}}})}}, Json{{"a", Json::array({Json{{"n", 2u}}})}},
       true},
      {Json(nullptr), Json(nullptr), true},
      {Json(nullptr), Json(false), false},
      {Json("1"), Json(1u), false},
      {Json(true), Json(true), true},
      {Json(true), Json(1u), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_strict_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    // Each pair is also checked reversed, so the comparison must be symmetric.
    EXPECT_EQ(json_strict_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

TEST(JsonStrictEqual, ValuesReadFromText) {
  auto a = parse_json(R"({"n": [1, 2.0, {"x": -3}]})");
  auto same = parse_json(R"({"n": [1, 2.0, {"x": -3}]})");
  auto other = parse_json(R"({"n": [1.0, 2.0, {"x": -3}]})");
  ASSERT_TRUE(a && same && other);
  EXPECT_TRUE(json_strict_equal(*a, *same));
  EXPECT_FALSE(json_strict_equal(*a, *other));
  EXPECT_TRUE(*a == *other);  // the library's own equality treats 1 and 1.0 alike
}

}  // namespace
}  // namespace kolv::core
