/*
 * Tests the status-line text helpers and the lossy UTF-8 decoder that turns raw bytes into text.
 * The decoder cases show that valid sequences, including a NUL byte, pass through unchanged, and
 * that each maximal invalid subsequence becomes one replacement.
 */
#include <gtest/gtest.h>

#include "kolv/http/status.hpp"
#include "kolv/http/utf8.hpp"

namespace kolv::http {
namespace {

TEST(StatusText, CodeBlankAndStandardPhrase) {
  struct Case {
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {599, "599 Unknown Status Code"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(299), "");
}

TEST(LossyUtf8, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  // r is the replacement sequence the decoder is expected to emit in place of each invalid run.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // A truncated sequence that a valid byte interrupts yields one replacement and then that byte. A
  // lead that can never start a valid sequence (C0, or ED and F4 followed by an out-of-range
  // second byte) leaves every following byte on its own, so each byte is replaced: two, three and
  // four replacements.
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
  // The empty input maps to the empty string, and the NUL case shows that a zero byte is kept and
  // not treated as an end.
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.text);
}

}  // namespace
}  // namespace kolv::http
