/*
 * Round-trips PackStream values through encode and decode, and checks decoding of inputs that
 * encode would never produce. A table of cases pins each marker at every width boundary and must
 * match byte for byte in both directions. Further tests cover wider-than-needed forms, the exact
 * error text for each malformed input, the 15-field structure limit and the decoder's memory bound
 * set by DecodeLimits. The last tests cover unknown structures nested in values and Dict lookup
 * through find.
 */
#include "kolv/bolt/packstream.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace kolv::bolt {
namespace {

// Joins a marker-and-length header to a body, so large cases can be written as header plus
// repeated content.
Bytes cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

Bytes repeat(std::uint8_t b, std::size_t n) {
  return Bytes(n, b);
}

std::string text(std::size_t n) {
  return std::string(n, 'x');
}

List ones(std::size_t n) {
  return List(n, Value(1));
}

Dict keyed(std::size_t n) {
  // Distinct one-character and longer keys; each encodes as a tiny string.
  Dict d;
  for (std::size_t i = 0; i < n; ++i) d.push_back({std::to_string(i), Value(nullptr)});
  return d;
}

// Mirrors the wire form of keyed(n): each entry is a tiny-string marker 0x80 or'd with the key
// length, the key's digits, then 0xC0 for the null value. For example, key "12" becomes 0x82 '1'
// '2' 0xC0.
Bytes keyed_bytes(std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    auto k = std::to_string(i);
    out.push_back(static_cast<std::uint8_t>(0x80 | k.size()));
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0xC0);
  }
  return out;
}

struct Case {
  const char* label;
  Value value;
  Bytes bytes;
};

std::vector<Case> cases() {
  const std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
  // Each size family sits at its width steps: tiny form up to 15 with the length in the marker,
  // then 8-bit lengths, 16-bit from 256 and 32-bit from 65536, all big-endian, so 256 is written
  // 0x01 0x00. Integers step the same way through tiny, int8, int16, int32 and int64 at each
  // type's limits. A string's length counts UTF-8 bytes, so a two-byte character is marked 0x82.
  return {
      {"null", nullptr, {0xC0}},
      {"false", false, {0xC2}},
      {"true", true, {0xC3}},
      {"tiny 0", 0, {0x00}},
      {"tiny 127", 127, {0x7F}},
      {"tiny -1", -1, {0xFF}},
      {"tiny -16", -16, {0xF0}},
      {"int8 -17", -17, {0xC8, 0xEF}},
      {"int8 -128", -128, {0xC8, 0x80}},
      {"int16 128", 128, {0xC9, 0x00, 0x80}},
      {"int16 -129", -129, {0xC9, 0xFF, 0x7F}},
      {"int16 32767", 32767, {0xC9, 0x7F, 0xFF}},
      {"int16 -32768", -32768, {0xC9, 0x80, 0x00}},
      {"int32 32768", 32768, {0xCA, 0x00, 0x00, 0x80, 0x00}},
      {"int32 -32769", -32769, {0xCA, 0xFF, 0xFF, 0x7F, 0xFF}},
      {"int32 max", std::int64_t{2147483647}, {0xCA, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"int32 min", std::int64_t{-2147483648LL}, {0xCA, 0x80, 0x00, 0x00, 0x00}},
      {"int64 2^31", std::int64_t{2147483648LL}, {0xCB, 0, 0, 0, 0, 0x80, 0, 0, 0}},
      {"int64 -2^31-1",
       std::int64_t{-2147483649LL},
       {0xCB, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"int64 max", i64max, {0xCB, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"int64 min", i64min, {0xCB, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"float 1.1", 1.1, {0xC1, 0x3F, 0xF1, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {"float -0.0", -0.0, {0xC1, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes empty", Bytes{}, {0xCC, 0x00}},
      {"bytes 255", repeat(7, 255), cat({0xCC, 0xFF}, repeat(7, 255))},
      {"bytes 256", repeat(7, 256), cat({0xCD, 0x01, 0x00}, repeat(7, 256))},
      {"bytes 65535", repeat(7, 65535), cat({0xCD, 0xFF, 0xFF}, repeat(7, 65535))},
      {"bytes 65536", repeat(7, 65536), cat({0xCE, 0x00, 0x01, 0x00, 0x00}, repeat(7, 65536))},
      {"string empty", "", {0x80}},
      {"string 15", text(15), cat({0x8F}, repeat('x', 15))},
      {"string 16", text(16), cat({0xD0, 0x10}, repeat('x', 16))},
      {"string 255", text(255), cat({0xD0, 0xFF}, repeat('x', 255))},
      {"string 256", text(256), cat({0xD1, 0x01, 0x00}, repeat('x', 256))},
      {"string 65535", text(65535), cat({0xD1, 0xFF, 0xFF}, repeat('x', 65535))},
      {"string 65536", text(65536), cat({0xD2, 0x00, 0x01, 0x00, 0x00}, repeat('x', 65536))},
      {"string utf-8 bytes counted", "\xC3\xA5", {0x82, 0xC3, 0xA5}},
      {"list empty", List{}, {0x90}},
      {"list 15", ones(15), cat({0x9F}, repeat(1, 15))},
      {"list 16", ones(16), cat({0xD4, 0x10}, repeat(1, 16))},
      {"list 255", ones(255), cat({0xD4, 0xFF}, repeat(1, 255))},
      {"list 256", ones(256), cat({0xD5, 0x01, 0x00}, repeat(1, 256))},
      {"list 65536", ones(65536), cat({0xD6, 0x00, 0x01, 0x00, 0x00}, repeat(1, 65536))},
      {"list mixed", List{1, "a", nullptr}, {0x93, 0x01, 0x81, 'a', 0xC0}},
      {"dict empty", Dict{}, {0xA0}},
      {"dict 15", keyed(15), cat({0xAF}, keyed_bytes(15))},
      {"dict 16", keyed(16), cat({0xD8, 0x10}, keyed_bytes(16))},
      {"dict 256", keyed(256), cat({0xD9, 0x01, 0x00}, keyed_bytes(256))},
      {"dict 65536", keyed(65536), cat({0xDA, 0x00, 0x01, 0x00, 0x00}, keyed_bytes(65536))},
      {"dict keeps order", Dict{{"b", 1}, {"a", 2}}, {0xA2, 0x81, 'b', 0x01, 0x81, 'a', 0x02}},
      {"structure no fields", Structure{0x0F, {}}, {0xB0, 0x0F}},
      {"structure unknown tag", Structure{0x42, {1, "x"}}, {0xB2, 0x42, 0x01, 0x81, 'x'}},
  };
}

// Every case must encode to exactly its bytes, and those bytes must decode back to an equal value,
// so any marker choice or width step is pinned in both directions.
TEST(PackStream, EachKindAtEveryWidthBoundaryBothWays) {
  for (const auto& c : cases()) {
    Bytes out;
    ASSERT_TRUE(encode(c.value, out).has_value()) << c.label;
    EXPECT_EQ(out, c.bytes) << c.label;
    auto back = decode(c.bytes);
    ASSERT_TRUE(back.has_value()) << c.label << ": " << back.error();
    EXPECT_EQ(*back, c.value) << c.label;
  }
}

TEST(PackStream, WideFormsOfSmallValuesDecode) {
  // Other writers may use a wider form than needed; the value is the same.
  struct Wide {
    Bytes bytes;
    Value value;
  };
  // Each entry uses a wider marker than encode would choose. For example, 0xC8 0x05 is the int8
  // form of 5, which encode writes as the single tiny byte 0x05, and the decoder must accept it.
  const Wide wides[] = {
      {{0xC8, 0x05}, 5},
      {{0xCB, 0, 0, 0, 0, 0, 0, 0, 0x01}, 1},
      {{0xD2, 0, 0, 0, 1, 'a'}, "a"},
      {{0xD6, 0, 0, 0, 0}, List{}},
      {{0xDA, 0, 0, 0, 1, 0x81, 'k', 0xC3}, Dict{{"k", true}}},
      {{0xCE, 0, 0, 0, 1, 0x09}, Bytes{9}},
  };
  for (const auto& w : wides) {
    auto v = decode(w.bytes);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, w.value);
  }
}

TEST(PackStream, RejectsMalformedInput) {
  struct Bad {
    const char* label;
    Bytes bytes;
    std::string error;
  };
  // deep wraps null in 65 one-item lists, one level past the nesting limit; deep_ok uses 64, the
  // deepest accepted.
  Bytes deep(65, 0x91);
  deep.push_back(0xC0);
  Bytes deep_ok(64, 0x91);
  deep_ok.push_back(0xC0);
  // Two kinds of shortage give different texts. A fixed-width read past the end reports truncated
  // input, while a declared length or count larger than the bytes left is reported with both
  // numbers. For example, 0xD2 followed by 0xFFFFFFFF claims 4294967295 bytes with 1 left. A list
  // count is compared the same way, so two items with one byte left fail.
  const Bad bads[] = {
      {"empty", {}, "PackStream: truncated input"},
      {"int16 cut", {0xC9, 0x01}, "PackStream: truncated input"},
      {"float cut", {0xC1, 0, 0, 0}, "PackStream: truncated input"},
      {"string size cut", {0xD1, 0x01}, "PackStream: truncated input"},
      {"string body cut", {0x83, 'a', 'b'}, "PackStream: length 3 exceeds the 2 bytes left"},
      {"list item missing", {0x92, 0x01}, "PackStream: length 2 exceeds the 1 bytes left"},
      {"dict value missing", {0xA1, 0x81, 'k'}, "PackStream: truncated input"},
      {"structure tag missing", {0xB1}, "PackStream: truncated input"},
      {"oversized string",
       {0xD2, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "PackStream: length 4294967295 exceeds the 1 bytes left"},
      {"oversized list",
       {0xD6, 0x7F, 0xFF, 0xFF, 0xFF, 0x01},
       "PackStream: length 2147483647 exceeds the 1 bytes left"},
      {"oversized dict",
       {0xDA, 0x10, 0, 0, 0},
       "PackStream: length 268435456 exceeds the 0 bytes left"},
      {"oversized bytes",
       {0xCD, 0x01, 0x00, 0x01},
       "PackStream: length 256 exceeds the 1 bytes left"},
      {"non-string key", {0xA1, 0x01, 0x01}, "PackStream: dictionary key is not a string"},
      {"excess nesting", deep, "PackStream: nesting deeper than 64 levels"},
      {"unknown marker C4", {0xC4}, "PackStream: unknown marker 0xC4"},
      {"removed streaming list DF", {0xDF}, "PackStream: unknown marker 0xDF"},
      {"unknown marker EF", {0xEF}, "PackStream: unknown marker 0xEF"},
      {"trailing bytes", {0x01, 0x02}, "PackStream: trailing bytes"},
  };
  // Only the exact text is accepted, so each malformed input must be reported by the check meant
  // for it and not by a later one.
  for (const auto& b : bads) {
    auto v = decode(b.bytes);
    ASSERT_FALSE(v.has_value()) << b.label;
    EXPECT_EQ(v.error(), b.error) << b.label;
  }
  // The limit is inclusive: exactly 64 levels still decode.
  EXPECT_TRUE(decode(deep_ok).has_value()) << "64 levels are within the limit";
}

TEST(PackStream, EncodingRefusesStructuresOverFifteenFields) {
  // The field count lives in the marker's low four bits: 16 would be written as 0.
  struct Case {
    std::size_t fields;
    bool nested;
    bool ok;
  };
  // Fifteen fields encode and round-trip. Sixteen fail both at the top level and nested in a
  // dictionary's list, so the error must travel out of nested encoding.
  const Case cases[] = {{15, false, true}, {16, false, false}, {16, true, false}};
  for (const auto& c : cases) {
    const Value wide = Structure{0x42, List(c.fields, Value(1))};
    const Value value = c.nested ? Value(Dict{{"k", List{1, wide}}}) : wide;
    Bytes out;
    auto r = encode(value, out);
    EXPECT_EQ(r.has_value(), c.ok) << c.fields;
    if (c.ok) {
      EXPECT_EQ(decode(out), value);
    } else {
      EXPECT_EQ(r.error(), "PackStream: a structure holds at most 15 fields, not 16");
    }
  }
}

TEST(PackStream, DecodingIsBoundedByTheMemoryItTakes) {
  // One input byte may stand for a whole Value: the bound is on the memory, not the bytes.
  struct Case {
    const char* label;
    Value value;
    DecodeLimits limits;
    bool ok;
  };
  // A small integer takes one wire byte but decodes to a whole Value, while a float's nine wire
  // bytes decode to one Value, so under the same per-byte allowance the floats fit and the
  // integers do not. Text costs about its own length, and an empty dictionary inside a list still
  // costs its entry.
  const DecodeLimits tight{64, 0, 16};
  const Case cases[] = {
      {"small ints within the default bound", List(100'000, Value(1)), {}, true},
      {"small ints past the default bound", List(3'000'000, Value(1)), {}, false},
      {"floats cost less than 16 bytes per wire byte", List(1'000, Value(0.5)), tight, true},
      {"small ints cost more", List(1'000, Value(1)), tight, false},
      {"text costs its bytes", std::string(100'000, 'x'), tight, true},
      {"empty dictionaries cost their entries", List(1'000, Value(Dict{{"k", Dict{}}})), tight,
       false},
  };
  for (const auto& c : cases) {
    Bytes bytes;
    ASSERT_TRUE(encode(c.value, bytes).has_value()) << c.label;
    auto v = decode(bytes, c.limits);
    EXPECT_EQ(v.has_value(), c.ok) << c.label;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.label;
    } else {
      // The failure text states the bound computed from the limits and the encoded size, so the
      // test rebuilds the same figure from base_bytes plus bytes_per_input_byte times
      // bytes.size().
      const auto bound = c.limits.base_bytes + c.limits.bytes_per_input_byte * bytes.size();
      EXPECT_EQ(v.error(), "PackStream: the value would take more than " + std::to_string(bound) +
                               " bytes of memory decoded, from " + std::to_string(bytes.size()) +
                               " bytes")
          << c.label;
    }
  }
}

// The bytes form a two-item list whose first item is a three-field structure tagged 0x4E, holding
// an integer, an empty list and a one-entry dictionary, and whose second item is "z". Reaching "z"
// shows that the decoder consumed every field of the unknown structure.
TEST(PackStream, UnknownStructuresInsideValuesAreCarriedAlong) {
  // A node-like structure nested in a list, followed by a plain value: both are read, and
  // the plain value after it is still found.
  const Bytes bytes = {0x92, 0xB3, 0x4E, 0x01, 0x90, 0xA1, 0x81, 'p', 0x02, 0x81, 'z'};
  auto v = decode(bytes);
  ASSERT_TRUE(v.has_value()) << v.error();
  // get returns a pointer that is null when the Value holds another kind, so each step asserts
  // before dereferencing.
  const auto* l = v->get<List>();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 2u);
  const auto* s = (*l)[0].get<Structure>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->tag, 0x4E);
  EXPECT_EQ(s->fields.size(), 3u);
  EXPECT_EQ((*l)[1], Value("z"));
}

TEST(PackStream, DictionaryLookupByKey) {
  // find returns a pointer to the entry's value, or null both for a missing key and for a Value
  // that is not a dictionary.
  const Value d = Dict{{"a", 1}, {"b", "two"}};
  ASSERT_NE(d.find("b"), nullptr);
  EXPECT_EQ(*d.find("b"), Value("two"));
  EXPECT_EQ(d.find("c"), nullptr);
  EXPECT_EQ(Value(1).find("a"), nullptr);
}

}  // namespace
}  // namespace kolv::bolt
