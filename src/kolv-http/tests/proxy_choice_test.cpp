/*
 * Table test for `choose_proxy`. Each case supplies its own variables through a lookup over a map,
 * so the process environment is never touched. The cases cover the lookup order, empty values, the
 * CGI rule, the separation of http and https, and the NO_PROXY order.
 */
#include <gtest/gtest.h>

#include <map>

#include "proxy.hpp"

namespace kolv::http {
namespace {

TEST(ChooseProxy, FollowsTheVariablesInOrder) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::string scheme;
    Env env;
    ProxySettings expected;
  };
  // A present empty value counts as unset for proxy variables. REQUEST_METHOD, however, triggers
  // the CGI rule even when empty: in "CGI falls back to ALL_PROXY" it is "" and HTTP_PROXY is
  // still skipped.
  const Case cases[] = {
      {"nothing set", "http", {}, {"", ""}},
      {"upper case", "http", {{"HTTP_PROXY", "http://up:1"}}, {"http://up:1", ""}},
      {"lower case", "http", {{"http_proxy", "http://low:1"}}, {"http://low:1", ""}},
      {"upper before lower",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       {"http://up:1", ""}},
      {"empty counts as unset",
       "http",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
       {"http://low:1", ""}},
      {"CGI ignores upper-case HTTP_PROXY",
       "http",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}},
       {"", ""}},
      {"CGI keeps lower case",
       "http",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://evil:1"}, {"http_proxy", "http://low:1"}},
       {"http://low:1", ""}},
      {"CGI falls back to ALL_PROXY",
       "http",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://evil:1"}, {"ALL_PROXY", "http://all:1"}},
       {"http://all:1", ""}},
      {"https uses its own",
       "https",
       {{"HTTP_PROXY", "http://plain:1"}, {"HTTPS_PROXY", "http://tls:1"}},
       {"http://tls:1", ""}},
      {"https ignores HTTP_PROXY", "https", {{"HTTP_PROXY", "http://plain:1"}}, {"", ""}},
      {"https lower case", "https", {{"https_proxy", "http://tls:2"}}, {"http://tls:2", ""}},
      {"CGI leaves HTTPS_PROXY alone",
       "https",
       {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "http://tls:1"}},
       {"http://tls:1", ""}},
      {"scheme-specific before ALL_PROXY",
       "http",
       {{"ALL_PROXY", "http://all:1"}, {"http_proxy", "http://low:1"}},
       {"http://low:1", ""}},
      {"ALL_PROXY", "https", {{"ALL_PROXY", "http://all:1"}}, {"http://all:1", ""}},
      {"all_proxy", "http", {{"all_proxy", "http://all:2"}}, {"http://all:2", ""}},
      {"ALL_PROXY before all_proxy",
       "http",
       {{"ALL_PROXY", "http://all:1"}, {"all_proxy", "http://all:2"}},
       {"http://all:1", ""}},
      {"NO_PROXY",
       "http",
       {{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "127.0.0.1,.local"}},
       {"http://up:1", "127.0.0.1,.local"}},
      {"no_proxy", "http", {{"no_proxy", "example.com"}}, {"", "example.com"}},
      {"NO_PROXY before no_proxy", "http", {{"NO_PROXY", "a"}, {"no_proxy", "b"}}, {"", "a"}},
  };
  for (const Case& c : cases) {
    // A name missing from the map reads as unset. A name mapped to "" reads as an empty string,
    // which is how the empty cases are expressed.
    const auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    // ProxySettings compares both fields, so each case checks `no_proxy` as well as `proxy`.
    EXPECT_EQ(choose_proxy(c.scheme, lookup), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kolv::http
