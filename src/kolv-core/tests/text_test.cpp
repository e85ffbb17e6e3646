#include "kolv/core/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolv::core {
namespace {

TEST(AsciiNoCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"content-type", "content-type", true},
      {"Content-Type", "content-type", true},
      // Both sides fold, not only the first.
      {"content-type", "CONTENT-TYPE", true},
      {"NaN", "nAn", true},
      {"", "", true},
      {"inf", "infinity", false},
      {"infinity", "inf", false},
      // Neighbours of the letters that a bit trick (c | 0x20) would fold together.
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      // Bytes above ASCII match exactly, whatever the locale would say.
      {"\xC3\x89", "\xC3\xA9", false},  // É, é
      {"\xC9", "\xE9", false},          // the same letters in Latin-1
      {"\xE2\x84\xAA", "k", false},     // KELVIN SIGN
      {"caf\xC3\xA9", "CAF\xC3\xA9", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(AsciiNoCase, PrefixCompares) {
  struct Case {
    std::string text;
    std::string prefix;
    bool starts;
  };
  const Case cases[] = {
      {"HTTPS://h:1", "https://", true},
      {"http://h", "HTTP://", true},
      {"http://h", "https://", false},
      {"http", "http://", false},  // shorter than the prefix
      {"http://", "http://", true},
      {"x", "", true},
      {"", "", true},
      {"\xC3\x89tat", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(starts_with_ascii_nocase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;
  }
}

TEST(TrimUnicode, EveryWhiteSpaceCodePointAndNothingElse) {
  // The White_Space property, encoded; each is trimmed at either end.
  const std::string spaces[] = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00a0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const auto& s : spaces) {
    EXPECT_EQ(trim_unicode(s + "x" + s), "x") << s;
    EXPECT_EQ(trim_unicode(s + s), "") << s;
  }
  // Close to the set but not in it: zero width space, Mongolian vowel separator (no longer
  // white space), byte order mark, U+0084 and U+00A1 beside NEL and no-break space.
  const std::string others[] = {"\u200b", "\u180e", "\ufeff", "\u0084", "\u00a1", "\x1f", "\x08"};
  for (const auto& s : others) EXPECT_EQ(trim_unicode(s + "x" + s), s + "x" + s) << s;
}

TEST(TrimUnicode, LeavesInnerAndIllFormedBytesAlone) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"\t a b \r\n", "a b"},
      {"", ""},
      {"\u00a0\u3000{}\u0085", "{}"},
      {"\u200b x", "\u200b x"},
      // A stray continuation byte at the end is kept, not misread as part of a space.
      {"x\xa0", "x\xa0"},
      {"\xa0x", "\xa0x"},
      // Overlong forms of a space are not white space.
      {"\xC0\xA0x\xE0\x80\xA0", "\xC0\xA0x\xE0\x80\xA0"},
      {"\xC2\xA0x\xC2\x85", "x"},
      // A space after a broken sequence goes; the broken bytes stay.
      {"x\xE2\xE2\x80\x83", "x\xE2"},
      {"\xE2\x80\x83\xE2\x80", "\xE2\x80"},
      // A space sequence followed by an extra continuation byte is not a space.
      {"x\xC2\x85\x85", "x\xC2\x85\x85"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace kolv::core
