#include "kolv/core/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kolv::core {
namespace {

TEST(DecodeUtf8, WellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    std::optional<std::uint32_t> value;  // nothing: ill-formed
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xC2\x80", 0x80, 2},
      {"\xC0\xA0", std::nullopt, 0},          // overlong space
      {"\xE0\x80\xA0", std::nullopt, 0},      // overlong, three bytes
      {"\xF0\x80\x80\xA0", std::nullopt, 0},  // overlong, four bytes
      {"\xED\xA0\x80", std::nullopt, 0},      // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},
      {"\x80", std::nullopt, 0},      // a lone continuation byte
      {"\xE2\x82", std::nullopt, 0},  // cut short
      {"\xE2\x82x", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto cp = decode_utf8(c.bytes);
    ASSERT_EQ(cp.has_value(), c.value.has_value()) << c.bytes;
    if (cp) {
      EXPECT_EQ(cp->value, *c.value) << c.bytes;
      EXPECT_EQ(cp->length, c.length) << c.bytes;
    }
  }
}

TEST(Utf8Step, ForwardTakesTheSequenceOrTheMaximalIllFormedPrefix) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"ab", 1},           {"\xC3\xA9x", 2}, {"\xF0\x9F\x98\x80", 4},
      {"\xE2\x82x", 2},     // cut short by an ASCII byte
      {"\xF0\x9F\x98", 3},  // cut short by the end
      {"\xE0\x80\xA0", 1},  // overlong: refused at the second byte
      {"\xED\xA0\x80", 1},  // a surrogate
      {"\x80\x80", 1},      // a lone continuation byte
      {"\xFF", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_step(c.bytes), c.length) << c.bytes;
}

TEST(Utf8Step, BackwardStopsAtALeadByteOrAfterThreeContinuationBytes) {
  struct Case {
    std::string bytes;
    std::size_t end;
    std::size_t start;
  };
  const Case cases[] = {
      {"ab", 2, 1},
      {"a\xC3\xA9", 3, 1},
      {"a\xF0\x9F\x98\x80", 5, 1},
      {"\xE2\x82\xAC", 2, 0},       // inside a sequence: back to its lead
      {"\x80\x80", 2, 0},           // continuation bytes only: stops at the start
      {"a\x80\x80\x80\x80", 5, 1},  // four bytes at most
      {"\xC3\xA9\xC3\xA9", 4, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_step_back(c.bytes, c.end), c.start) << c.bytes << " from " << c.end;
  }
}

TEST(IsValidUtf8, EverySequenceOfTheTextMustBeWellFormed) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
      {"a\xC0\xA0", false},
      {"\xED\xA0\x80 ", false},
      {"ok\xE2\x82", false},
      {"\xF4\x90\x80\x80", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(AppendUtf8, EncodesWhatDecodeReads) {
  for (std::uint32_t value : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    append_utf8(out, value);
    const auto cp = decode_utf8(out);
    ASSERT_TRUE(cp) << value;
    EXPECT_EQ(cp->value, value);
    EXPECT_EQ(cp->length, out.size());
  }
}

TEST(LossyUtf8, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated three-byte sequence
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xF0\x9F\x98"
       "a",
       r + "a"},                            // truncated four-byte sequence
      {"\xC0\xAF", r + r},                  // overlong form: never a valid lead
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {std::string("\x00", 1), std::string("\x00", 1)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text);
}

}  // namespace
}  // namespace kolv::core
