/*
 * Tests for the request conventions of OpenAI-compatible providers: which provider words are
 * accepted, how a base URL loses its trailing slashes before an endpoint path is added, and what
 * the bearer headers look like. Each table case runs through the same assertion, and the failure
 * message prints the input.
 */
#include "kolv/http/request_conventions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolv::http {
namespace {

TEST(RequestConventions, TheOpenAICompatibleProviderWordsMatchExactly) {
  struct Case {
    std::string word;
    bool served;
  };
  // Matching is exact: letter case, surrounding spaces and an embedded NUL all count, so a 9-byte
  // "deepseek" with a trailing NUL is refused.
  const Case cases[] = {
      {"openai", true},     {"ollama", true},   {"vllm", true},
      {"lmstudio", true},   {"deepseek", true}, {"OpenAI", false},
      {"", false},          {" openai", false}, {"openai ", false},
      {"anthropic", false}, {"local", false},   {std::string("deepseek\0", 9), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_openai_compatible(c.word), c.served) << '"' << c.word << '"';
  }
  // The five accepted words are the whole list, so a new word must be added to both the list and
  // this table.
  EXPECT_EQ(kOpenAICompatibleProviders.size(), 5u);
}

TEST(RequestConventions, EndpointUrlsDropEveryTrailingSlashOfTheBase) {
  struct Case {
    std::string base;
    std::string trimmed;
  };
  // Every trailing slash is removed, not just one; "/" becomes "", so endpoint_url("/",
  // "/embeddings") gives "/embeddings".
  const Case cases[] = {
      {"http://h/v1", "http://h/v1"},
      {"http://h/v1/", "http://h/v1"},
      {"http://h/v1///", "http://h/v1"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_trailing_slashes(c.base), c.trimmed) << c.base;
    EXPECT_EQ(endpoint_url(c.base, "/embeddings"), c.trimmed + "/embeddings") << c.base;
  }
}

TEST(RequestConventions, BearerHeaders) {
  // An empty key still gives the word "Bearer" followed by one space.
  const auto plain = bearer_header("");
  EXPECT_EQ(plain.name, "Authorization");
  EXPECT_EQ(plain.value, "Bearer ");
  // Order matters: Authorization comes first, then Content-Type.
  const auto json = bearer_json_headers("k-1");
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].name, "Authorization");
  EXPECT_EQ(json[0].value, "Bearer k-1");
  EXPECT_EQ(json[1].name, "Content-Type");
  EXPECT_EQ(json[1].value, "application/json");
}

}  // namespace
}  // namespace kolv::http
