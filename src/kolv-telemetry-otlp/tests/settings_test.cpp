#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "otlp.hpp"

namespace kolv::telemetry {
namespace {

using namespace std::chrono_literals;

// Sets the given variables for one case and clears every exporter variable around it.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& vars) {
    clear();
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~Env() { clear(); }

 private:
  static void clear() {
    for (const char* k : {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
                          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
                          "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
                          "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
                          "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME"}) {
      ::unsetenv(k);
    }
  }
};

TEST(OtlpSettings, EndpointsFromTheConfigurationOrElseTheVariables) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> env;
    std::string authority;
    bool tls;
  };
  const std::vector<Case> cases = {
      {"http://collector:4317",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://other:1"}},
       "collector:4317",
       false},
      {"https://collector.example/v1/traces", {}, "collector.example:443", true},
      {"http://127.0.0.1", {}, "127.0.0.1:80", false},
      {"http://[::1]:4317", {}, "[::1]:4317", false},
      {"", {}, "localhost:4317", false},
      {"", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:2"}}, "general:2", false},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://general:2"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://traces:3"}},
       "traces:3",
       true},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    auto s = otlp_settings_from_env(c.configured);
    ASSERT_TRUE(s) << c.configured << ": " << s.error();
    EXPECT_EQ(s->authority, c.authority) << c.configured;
    EXPECT_EQ(s->tls, c.tls) << c.configured;
  }
}

TEST(OtlpSettings, UnusableEndpointsAndCompressionsSayWhy) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a uri", {}, "invalid endpoint `not a uri`: the scheme must be http or https"},
      {"localhost:4317", {}, "invalid endpoint `localhost:4317`: the scheme must be http or https"},
      {"http://", {}, "invalid endpoint `http://`: no host"},
      {"http://:4317", {}, "invalid endpoint `http://:4317`: no host"},
      {"http://host:99999", {}, "invalid endpoint `http://host:99999`: invalid port"},
      {"http://host:", {}, "invalid endpoint `http://host:`: invalid port"},
      {"http://ho st:1", {}, "invalid endpoint `http://ho st:1`: bad character in the authority"},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "grpc://x:1"}},
       "invalid endpoint `grpc://x:1`: the scheme must be http or https"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}},
       "unsupported compression `zstd`"},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    auto s = otlp_settings_from_env(c.configured);
    ASSERT_FALSE(s) << c.configured;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(OtlpSettings, HeadersTimeoutAndCompressionPreferTheTracesVariables) {
  {
    Env env({{"OTEL_EXPORTER_OTLP_HEADERS", "Api-Key=a%3Db, x=1,broken,=nokey"},
             {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
             {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}});
    auto s = otlp_settings_from_env("http://h:1");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->headers,
              (std::vector<std::pair<std::string, std::string>>{{"api-key", "a=b"}, {"x", "1"}}));
    EXPECT_EQ(s->timeout, 2500ms);
    EXPECT_TRUE(s->gzip);
  }
  {
    Env env({{"OTEL_EXPORTER_OTLP_HEADERS", "general=1"},
             {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "traces=2"},
             {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
             {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"},
             {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"},
             {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}});
    auto s = otlp_settings_from_env("http://h:1");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->headers, (std::vector<std::pair<std::string, std::string>>{{"traces", "2"}}));
    EXPECT_EQ(s->timeout, 700ms);
    EXPECT_FALSE(s->gzip);
  }
  {
    Env env(std::map<std::string, std::string>{{"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}});
    auto s = otlp_settings_from_env("http://h:1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->timeout, 10000ms);
    EXPECT_TRUE(s->headers.empty());
    EXPECT_FALSE(s->gzip);
  }
}

}  // namespace
}  // namespace kolv::telemetry
