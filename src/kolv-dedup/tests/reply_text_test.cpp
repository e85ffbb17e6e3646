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

}  // namespace
}  // namespace kolv::dedup
