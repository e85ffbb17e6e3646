#include "kolv/dedup/reply_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolv::dedup {
namespace {

TEST(CleanReply, StripsWhiteSpaceAndOpeningFences) {
  struct Case {
    std::string raw;
    std::string cleaned;
  };
  const Case cases[] = {
      {"  {\"a\": 1}\n", "{\"a\": 1}"},
      {"```json\n{}\n```", "{}"},
      {"```\n{}\n```", "{}"},
      {"```json```json {} ``````", "{}"},
      // Only a fence followed by the lower-case word counts as a json fence.
      {"```JSON\n{}\n```", "JSON\n{}"},
      // A closing fence without an opening one stays, and so does a preamble.
      {"{}\n```", "{}\n```"},
      {"Sure:\n```json\n{}\n```", "Sure:\n```json\n{}\n```"},
      // Text after the closing fence is not cut off.
      {"```json\n{}\n```\nthanks", "{}\n```\nthanks"},
      // Unicode white space around the text (no-break space, ideographic space, NEL).
      {"\u00a0\u3000{}\u0085", "{}"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reply(c.raw), c.cleaned) << c.raw;
}

TEST(TrimUnicode, LeavesInnerAndNonSpaceBytesAlone) {
  EXPECT_EQ(trim_unicode("\t a b \r\n"), "a b");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(trim_unicode("\u200b x"), "\u200b x");
  // A stray continuation byte at the end is kept, not misread as part of a space.
  EXPECT_EQ(trim_unicode("x\xa0"), "x\xa0");
  // Only well-formed sequences are read: overlong forms of a space are not white space.
  EXPECT_EQ(trim_unicode("\xC0\xA0x\xE0\x80\xA0"), "\xC0\xA0x\xE0\x80\xA0");
  EXPECT_EQ(trim_unicode("\xC2\xA0x\xC2\x85"), "x");
}

}  // namespace
}  // namespace kolv::dedup
