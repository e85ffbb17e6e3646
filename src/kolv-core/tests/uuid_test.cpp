/*
 * Checks the Uuid text forms. to_string gives the 36-character hyphenated lower-case form. parse
 * accepts the simple, hyphenated, braced and urn:uuid: forms with hex digits in either case, and
 * rejects other text with a message naming the first fault found. new_memory_id must produce
 * version 7 ids with variant bits 10 that parse back to themselves.
 */
#include "kolv/core/uuid.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kolv/core/id.hpp"

namespace kolv::core {
namespace {

constexpr const char* kText = "0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506";

TEST(Uuid, TextFormIsHyphenatedLowerCase) {
  Uuid id;
  const std::uint8_t bytes[16] = {0x01, 0x90, 0xAA, 0x4E, 0x5B, 0x6C, 0x7D, 0x8E,
                                  0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06};
  std::copy(std::begin(bytes), std::end(bytes), id.bytes.begin());
  EXPECT_EQ(id.to_string(), kText);
  // Byte 6 is 0x7D, whose high nibble 7 is the version that version() returns.
  EXPECT_EQ(id.version(), 7);
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesTheStandardForms) {
  // The canonical text parses back to itself, and that value is the reference for every other
  // form.
  const Uuid expected = Uuid::parse(kText).value();
  EXPECT_EQ(expected.to_string(), kText);
  const char* forms[] = {
      "0190aa4e5b6c7d8e9fa0b1c2d3e4f506",       "0190AA4E5B6C7D8E9FA0B1C2D3E4F506",
      "0190AA4E-5B6C-7D8E-9FA0-B1C2D3E4F506",   "{0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506}",
      "{0190AA4E-5b6c-7d8e-9fa0-b1c2d3e4f506}", "urn:uuid:0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(*parsed, expected) << form;
  }
}

TEST(Uuid, RejectionsNameTheFirstFault) {
  struct Case {
    std::string text;
    const char* error;
  };
  // The order of checks shows in the messages. A text with no hyphen, brace or prefix is judged on
  // length 32 first. A bad character comes next, reported with its 1-based byte position, so a
  // leading space is at 1 and a trailing one at 37. Only then are groups counted and measured,
  // groups being numbered from 1. Braces or the prefix around a simple text count as 1 group, and
  // a brace without its partner is a bad character at the brace.
  const Case cases[] = {
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"0190aa4e5b6c7d8e9fa0b1c2d3e4f5",
       "invalid length: expected length 32 for simple format, found 30"},
      {"0190aa4e5b6c7d8e9fa0b1c2d3e4f50600",
       "invalid length: expected length 32 for simple format, found 34"},
      {"0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f50g",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `g` at 36"},
      {" 0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 1"},
      {"0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506 ",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found ` ` at 37"},
      {"URN:UUID:0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `U` at 1"},
      {"urn:uuid:0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f5z6",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `z` at 44"},
      {"{0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `{` at 1"},
      {"0190aa4e-5b6c-7d8e-9fa0b1c2d3e4f506", "invalid group count: expected 5, found 4"},
      {"0190aa4e-5b6c-7d8e-9fa0-b1c2-d3e4f506", "invalid group count: expected 5, found 6"},
      {"{0190aa4e5b6c7d8e9fa0b1c2d3e4f506}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:0190aa4e5b6c7d8e9fa0b1c2d3e4f506", "invalid group count: expected 5, found 1"},
      {"0190aa4-e5b6c-7d8e-9fa0-b1c2d3e4f506",
       "invalid group length in group 1: expected 8, found 7"},
      {"0190aa4e-5b6c-7d8e9-fa0-b1c2d3e4f506",
       "invalid group length in group 3: expected 4, found 5"},
      {"0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f5",
       "invalid group length in group 5: expected 12, found 10"},
  };
  for (const auto& c : cases) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// The found character is shown whole, a multi-byte one and a NUL included; the position
// counts bytes from 1 up to the character's first byte.
TEST(Uuid, InvalidCharacterIsShownWhole) {
  struct Case {
    std::string text;
    std::string found;
    std::size_t at;
  };
  // A multi-byte character is reported at the position of its first byte. Bytes that form no UTF-8
  // character appear as one U+FFFD, whether a lone 0xFF or a cut-short sequence.
  const Case cases[] = {
      {"\u00e90190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506", "\u00e9", 1},
      {"0190aa4e-5b6c-7d8e-9fa0-b1c2d3e4f5\u20ac6", "\u20ac", 35},
      {"0190aa4e-5b6c-\U0001F600-9fa0-b1c2d3e4f506", "\U0001F600", 15},
      {"01" + std::string(1, '\0') + "0aa4e-5b6c-7d8e-9fa0-b1c2d3e4f506", std::string(1, '\0'), 3},
      {"urn:uuid:0190aa4e-5b6c-7d8e-9fa0-\u00ff1c2d3e4f506", "\u00ff", 34},
      // Bytes that are no UTF-8 character.
      {"0190\xff", "\uFFFD", 5},
      {"\xe2\x82", "\uFFFD", 1},
  };
  for (const auto& c : cases) {
    auto parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(),
              "invalid character: expected an optional prefix of `urn:uuid:` followed by "
              "[0-9a-fA-F-], found `" +
                  c.found + "` at " + std::to_string(c.at))
        << c.text;
  }
}

// For 100 fresh ids, checks that byte 6's high nibble is 7 and byte 8's top two bits are 10. The
// text must have hyphens at offsets 8, 13, 18 and 23 and lower-case hex digits everywhere else.
TEST(Uuid, NewIdsAreVersion7WithVariant10) {
  for (int i = 0; i < 100; ++i) {
    const Uuid id = new_memory_id();
    EXPECT_EQ(id.bytes[6] >> 4, 7);
    EXPECT_EQ(id.bytes[8] >> 6, 0b10);
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36u);
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(text[k], '-') << text;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(text[k])) &&
                    !std::isupper(static_cast<unsigned char>(text[k])))
            << text;
      }
    }
    // Every new id must parse back to an equal Uuid.
    EXPECT_EQ(Uuid::parse(text).value(), id);
  }
}

}  // namespace
}  // namespace kolv::core
