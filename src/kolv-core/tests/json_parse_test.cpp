/*
 * Tests parse_json. It checks which number kind each literal keeps, key sorting and string
 * decoding, the exact error message with line and column for malformed text, and the nesting limit
 * of 128 containers, including input far deeper than the limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "kolv/core/json.hpp"

namespace kolv::core {
namespace {

// On success the dump is returned with a "parsed: " prefix, so text that is wrongly accepted fails
// as a visible string mismatch.
std::string error_of(std::string_view text) {
  auto parsed = parse_json(text);
  if (parsed) return "parsed: " + parsed->dump();
  return parsed.error().display();
}

TEST(ParseJson, NumbersKeepTheKindWrittenInTheText) {
  struct Case {
    const char* text;
    Json::value_t kind;
    const char* dumped;
  };
  // Non-negative integers are unsigned and negative ones signed. Any fraction or exponent makes a
  // double, and a double dumps with a decimal point, so "1e2" becomes "100.0".
  const Case cases[] = {
      {"0", Json::value_t::number_unsigned, "0"},
      {"5", Json::value_t::number_unsigned, "5"},
      {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
      {"-1", Json::value_t::number_integer, "-1"},
      {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
      // Integers beyond both 64-bit ranges become doubles.
      {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
      {"-9223372036854775809", Json::value_t::number_float, "-9.223372036854776e+18"},
      {"1.0", Json::value_t::number_float, "1.0"},
      {"1e2", Json::value_t::number_float, "100.0"},
      {"1E2", Json::value_t::number_float, "100.0"},
      {"-2.5e-3", Json::value_t::number_float, "-0.0025"},
      {"0.7", Json::value_t::number_float, "0.7"},
      // Zero is not negative: -0 is a double.
      {"-0", Json::value_t::number_float, "-0.0"},
      // Underflow reads as zero; only overflow is an error.
      {"1e-400", Json::value_t::number_float, "0.0"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().display();
    EXPECT_EQ(parsed->type(), c.kind) << c.text;
    EXPECT_EQ(parsed->dump(), c.dumped) << c.text;
  }
}

TEST(ParseJson, ReadsValuesWithSortedKeysAndDecodedStrings) {
  // "b" comes before "a" in the text but after it in the dump, and whitespace around the value is
  // allowed.
  auto parsed = parse_json(" {\"b\": [1, -2, 3.5, true, false, null], \"a\": {\"x\": \"y\"}} \n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->dump(), R"({"a":{"x":"y"},"b":[1,-2,3.5,true,false,null]})");

  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case strings[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("")", ""},
  };
  for (const auto& c : strings) {
    auto s = parse_json(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().display();
    EXPECT_EQ(s->get<std::string>(), c.decoded) << c.text;
  }
}

TEST(ParseJson, ErrorsNameTheFaultAndWhereTheReaderStopped) {
  struct Case {
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"[1, x]", "expected value at line 1 column 5"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"[-01]", "invalid number at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"-", "invalid number at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // A leading surrogate must be followed by a \\u escape holding a trailing one.
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"",
       "invalid unicode code point at line 1 column 2"},  // a surrogate in UTF-8
      {"\xc3\xa9", "expected value at line 1 column 1"},
      {"{\"a\": 1, \"a\": 2}", "duplicate key `a` at line 1 column 12"},
      {"{\"x\": {\"a\": 1, \"a\": null}}", "duplicate key `a` at line 1 column 18"},
      // Line and column count bytes of the current line only.
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
      {"{\n\"a\": 1\n}\n\n]", "trailing characters at line 5 column 1"},
  };
  // Each case compares the whole display string, so message, line and column must all match.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

TEST(ParseJson, ErrorParts) {
  auto parsed = parse_json("[1,\n  ?]");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "expected value");
  EXPECT_EQ(parsed.error().line, 2u);
  EXPECT_EQ(parsed.error().column, 3u);
}

// This builds depth copies of open, then inner, then depth copies of close.
std::string nested(std::size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJson, NestingLimitIs128Containers) {
  EXPECT_TRUE(parse_json(nested(128, "[", "]")));
  EXPECT_TRUE(parse_json(nested(128, "{\"k\":", "}")));
  // 64 arrays and 64 objects alternating make 128 levels, so mixed kinds share one limit.
  EXPECT_TRUE(parse_json(nested(64, "[{\"k\":", "}]")));
  EXPECT_EQ(error_of(nested(129, "[", "]")), "recursion limit exceeded at line 1 column 129");
  // Each "{\"k\":" is 5 bytes, so the 129th brace is at byte 5 × 128 + 1 = 641.
  EXPECT_EQ(error_of(nested(129, "{\"k\":", "}")), "recursion limit exceeded at line 1 column 641");
  // Siblings do not add up: depth is nesting, not count.
  std::string wide = "[";
  // 300 siblings, each 100 deep, give 30001 containers but a depth of only 101.
  for (int i = 0; i < 300; ++i) wide += (i ? "," : "") + nested(100, "[", "]");
  wide += "]";
  auto parsed = parse_json(wide);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 300u);
}

TEST(ParseJson, VeryDeepInputFailsWithoutExhaustingTheStack) {
  // There are no closing brackets at all; the error at the 129th bracket shows that the limit is
  // checked as each container opens.
  const std::string deep_arrays(100000, '[');
  EXPECT_EQ(error_of(deep_arrays), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(error_of(nested(100000, "{\"a\":", "}")),
            "recursion limit exceeded at line 1 column 641");
}

TEST(ParseJson, DeepValueWithinTheLimitIsBuilt) {
  auto parsed = parse_json(nested(128, "[", "]", "\"leaf\""));
  ASSERT_TRUE(parsed);
  const Json* v = &*parsed;
  // The walk descends exactly 128 single-element arrays to reach the string leaf.
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(v->is_array());
    ASSERT_EQ(v->size(), 1u);
    v = &(*v)[0];
  }
  EXPECT_EQ(*v, "leaf");
}

}  // namespace
}  // namespace kolv::core
