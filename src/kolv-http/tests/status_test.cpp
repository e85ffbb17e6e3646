/*
 * Checks that status_text joins the code, one blank and the standard reason phrase, and that
 * reason_phrase gives only the phrase.
 */
#include "kolv/http/status.hpp"

#include <gtest/gtest.h>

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
  // 599 is not a standard code, so status_text falls back to "Unknown Status Code" after the
  // number.
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);
  EXPECT_EQ(reason_phrase(404), "Not Found");
  // reason_phrase has no fallback and gives an empty string for an unlisted code such as 299.
  EXPECT_EQ(reason_phrase(299), "");
}

}  // namespace
}  // namespace kolv::http
