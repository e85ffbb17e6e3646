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

}  // namespace
}  // namespace kolv::core
