#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kolv/telemetry/env.hpp"
#include "kolv/telemetry/resource.hpp"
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
    for (const char* k :
         {"OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT",
          "OTEL_EXPORTER_OTLP_HEADERS", "OTEL_EXPORTER_OTLP_TRACES_HEADERS",
          "OTEL_EXPORTER_OTLP_TIMEOUT", "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT",
          "OTEL_EXPORTER_OTLP_COMPRESSION", "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION",
          "OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_EXPORT_TIMEOUT", "OTEL_BSP_MAX_QUEUE_SIZE",
          "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "OTEL_RESOURCE_ATTRIBUTES", "OTEL_SERVICE_NAME"}) {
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
      {"http://[::1]", {}, "[::1]:80", false},
      {"HTTP://Collector:4317", {}, "Collector:4317", false},
      {"HttpS://collector", {}, "collector:443", true},
      {"http://h:1/v1/traces@x", {}, "h:1", false},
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

// Hosts that read like a gRPC scheme (unix, dns, ipv4, ipv6, ...) stay host names.
TEST(OtlpSettings, TheGrpcTargetIsAlwaysInAnExplicitForm) {
  struct Case {
    std::string endpoint;
    std::string target;
    std::string authority;
  };
  const std::vector<Case> cases = {
      {"http://collector:4317", "dns:///collector:4317", "collector:4317"},
      {"https://collector.example", "dns:///collector.example:443", "collector.example:443"},
      {"http://unix:4317", "dns:///unix:4317", "unix:4317"},
      {"http://unix", "dns:///unix:80", "unix:80"},
      {"http://dns:1", "dns:///dns:1", "dns:1"},
      {"http://ipv4:1", "dns:///ipv4:1", "ipv4:1"},
      {"https://ipv6:1", "dns:///ipv6:1", "ipv6:1"},
      {"http://vsock:1", "dns:///vsock:1", "vsock:1"},
      {"http://localhost:4317/v1/traces", "dns:///localhost:4317", "localhost:4317"},
      {"http://127.0.0.1:4317", "ipv4:127.0.0.1:4317", "127.0.0.1:4317"},
      {"https://10.1.2.3", "ipv4:10.1.2.3:443", "10.1.2.3:443"},
      {"http://127.1:4317", "dns:///127.1:4317", "127.1:4317"},
      {"http://[::1]:4317", "ipv6:[::1]:4317", "[::1]:4317"},
      {"http://[::1]", "ipv6:[::1]:80", "[::1]:80"},
      {"http://[fe80::1:2]:9", "ipv6:[fe80::1:2]:9", "[fe80::1:2]:9"},
      {"http://[::ffff:127.0.0.1]:9", "ipv6:[::ffff:127.0.0.1]:9", "[::ffff:127.0.0.1]:9"},
      {"http://[not-an-address]:9", "dns:///[not-an-address]:9", "[not-an-address]:9"},
  };
  for (const auto& c : cases) {
    Env env({});
    auto s = otlp_settings_from_env(c.endpoint);
    ASSERT_TRUE(s) << c.endpoint << ": " << s.error();
    EXPECT_EQ(s->target, c.target) << c.endpoint;
    EXPECT_EQ(s->authority, c.authority) << c.endpoint;
  }
}

TEST(OtlpSettings, UnusableEndpointsAndCompressionsSayWhy) {
  struct Case {
    std::string configured;
    std::map<std::string, std::string> env;
    std::string error;
  };
  const std::string no_user = "the endpoint must not carry a user name or password";
  const std::string scheme = "the scheme must be http or https";
  const std::vector<Case> cases = {
      {"not a uri", {}, "invalid endpoint `not a uri`: the scheme must be http or https"},
      {"localhost:4317", {}, "invalid endpoint `localhost:4317`: the scheme must be http or https"},
      {"http://", {}, "invalid endpoint `http://`: no host"},
      {"http://:4317", {}, "invalid endpoint `http://:4317`: no host"},
      {"http://host:99999", {}, "invalid endpoint `http://host:99999`: invalid port"},
      {"http://host:", {}, "invalid endpoint `http://host:`: invalid port"},
      {"http://ho st:1", {}, "invalid endpoint `http://ho st:1`: bad character in the authority"},
      {"http://::1:4317", {}, "invalid endpoint `http://::1:4317`: IPv6 hosts need brackets"},
      {"http://[::1", {}, "invalid endpoint `http://[::1`: unclosed IPv6 bracket"},
      {"http://h:0", {}, "invalid endpoint `http://h:0`: invalid port"},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "grpc://x:1"}},
       "invalid endpoint `grpc://x:1`: the scheme must be http or https"},
      {"http://h:1",
       {{"OTEL_EXPORTER_OTLP_COMPRESSION", "zstd"}},
       "unsupported compression `zstd`"},
      // User information is refused, and the texts show the endpoint without it.
      {"http://alice:s3cret@collector:4317",
       {},
       "invalid endpoint `http://collector:4317`: " + no_user},
      {"HTTPS://alice:s3cret@collector/v1/traces",
       {},
       "invalid endpoint `HTTPS://collector`: " + no_user},
      {"http://alice:s3cret@ho st:1", {}, "invalid endpoint `http://ho st:1`: " + no_user},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://alice:s3cret@collector:4317"}},
       "invalid endpoint `http://collector:4317`: " + no_user},
      {"grpc://alice:s3cret@collector:1", {}, "invalid endpoint `grpc://collector:1`: " + scheme},
      {"alice:s3cret@collector:1", {}, "invalid endpoint `collector:1`: " + scheme},
      // Nor a path, query or fragment.
      {"http://h:99999/?token=t0k", {}, "invalid endpoint `http://h:99999`: invalid port"},
      {"ftp://h:1/v1/traces#t0k", {}, "invalid endpoint `ftp://h:1`: " + scheme},
      {"",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://ho st?token=t0k"}},
       "invalid endpoint `http://ho st`: bad character in the authority"},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    auto s = otlp_settings_from_env(c.configured);
    ASSERT_FALSE(s) << c.configured;
    EXPECT_EQ(s.error(), c.error);
  }
}

// Whatever the rest of a malformed endpoint parses as, the password between its "//" and its
// last '@' never shows, nor a path, query or fragment: not in the error, nor in the endpoint
// later messages show. A '/', '?' or '#' before the last '@' leaves no host sure to be one.
TEST(OtlpSettings, NoMessageShowsThePasswordOfAMalformedEndpoint) {
  struct Case {
    std::string endpoint;
    std::string shown;  // the error, or for an accepted endpoint the endpoint messages show
  };
  const std::string no_user = "the endpoint must not carry a user name or password";
  const std::string scheme = "the scheme must be http or https";
  const std::vector<Case> cases = {
      {"http://alice:hun/ter2@127.0.0.1:4317", "invalid endpoint `http://`: invalid port"},
      {"http://alice:hun?ter2@h:1", "invalid endpoint `http://`: invalid port"},
      {"http://alice:hun#ter2@h:1", "invalid endpoint `http://`: invalid port"},
      {"https://alice:hun//ter2@h", "invalid endpoint `https://`: invalid port"},
      {"http://alice:hun@ter2@h:1", "invalid endpoint `http://h:1`: " + no_user},
      {"http://alice:hunter2@h:1/p@q", "invalid endpoint `http://`: " + no_user},
      {"http://alice:hun ter2@h:1", "invalid endpoint `http://h:1`: " + no_user},
      {"http://alice:hun@ter2@h:1/?token=t0k", "invalid endpoint `http://h:1`: " + no_user},
      {"grpc://alice:hun/ter2@h:1", "invalid endpoint `grpc://`: " + scheme},
      {"http:alice:hunter2@h:1", "invalid endpoint `h:1`: " + scheme},
      {"alice:hun/ter2@h//x", "invalid endpoint ``: " + scheme},
      {"http:/alice:hunter2@h:1", "invalid endpoint ``: " + scheme},
      // Usable endpoints: export errors show their scheme, host and port.
      {"http://h:1/v1/traces", "http://h:1"},
      {"http://h:1/?token=t0k", "http://h:1"},
      {"https://h#t0k", "https://h"},
      {"http://[::1]:4317?token=t0k", "http://[::1]:4317"},
      // The path holds the '@', as a password would: no host shows.
      {"http://h:1/alice:hunter2@x", "http://"},
      {"http://h:1/?email=alice@x&token=t0k", "http://"},
  };
  for (const auto& c : cases) {
    Env env({});
    auto s = otlp_settings_from_env(c.endpoint);
    const std::string shown = s ? s->endpoint : s.error();
    EXPECT_EQ(shown, c.shown) << c.endpoint;
    for (const char* secret : {"alice", "hun", "ter2", "t0k"}) {
      EXPECT_FALSE(shown.contains(secret)) << c.endpoint << " shows " << secret;
    }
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

TEST(OtlpSettings, HeadersOutsideTheMetadataRulesAreRefusedByKeyNeverByValue) {
  struct Case {
    std::string headers;
    std::string error;  // empty: accepted
  };
  const std::string value_rule = "`: values must be printable ASCII";
  const std::string key_rule = "`: keys may hold only 0-9, a-z, '_', '.' and '-'";
  const std::string reserved = "`: reserved by gRPC or HTTP/2";
  const std::vector<Case> cases = {
      {"authorization=Bearer s%C3%A9cret", "invalid value for header `authorization" + value_rule},
      {"authorization=Bearer s\xc3\xa9"
       "cret",
       "invalid value for header `authorization" + value_rule},
      {"x-token=line%0Abreak", "invalid value for header `x-token" + value_rule},
      {"x-token=nul%00byte", "invalid value for header `x-token" + value_rule},
      {"x-token=del%7Fbyte", "invalid value for header `x-token" + value_rule},
      {"ok=1,X-Token=tab%09secret", "invalid value for header `x-token" + value_rule},
      {"x key=secret", "invalid header key `x key" + key_rule},
      {":authority=secret", "invalid header key `:authority" + key_rule},
      {"a%0Ab=secret", "invalid header key `a\\x0ab" + key_rule},
      {"k\xc3\xa9y=secret", "invalid header key `k\\xc3\\xa9y" + key_rule},
      // gRPC's and HTTP/2's own keys: gRPC would fail, drop or rewrite them, or send on what a
      // strict server refuses.
      {"grpc-status=0", "invalid header key `grpc-status" + reserved},
      {"ok=1,GRPC-Message=hi", "invalid header key `grpc-message" + reserved},
      {"grpc-timeout=1S", "invalid header key `grpc-timeout" + reserved},
      {"grpc-encoding=gzip", "invalid header key `grpc-encoding" + reserved},
      {"grpc-trace-bin=%00", "invalid header key `grpc-trace-bin" + reserved},
      {"grpc-anything=1", "invalid header key `grpc-anything" + reserved},
      {"Content-Type=text/plain", "invalid header key `content-type" + reserved},
      {"te=trailers", "invalid header key `te" + reserved},
      {"user-agent=me", "invalid header key `user-agent" + reserved},
      {"host=other.example", "invalid header key `host" + reserved},
      {"content-length=5", "invalid header key `content-length" + reserved},
      {"connection=close", "invalid header key `connection" + reserved},
      {"keep-alive=5", "invalid header key `keep-alive" + reserved},
      {"proxy-connection=close", "invalid header key `proxy-connection" + reserved},
      {"transfer-encoding=chunked", "invalid header key `transfer-encoding" + reserved},
      {"upgrade=h2c", "invalid header key `upgrade" + reserved},
      {"lb-token=t", "invalid header key `lb-token" + reserved},
      {"lb-cost-bin=t", "invalid header key `lb-cost-bin" + reserved},
      {"endpoint-load-metrics-bin=t", "invalid header key `endpoint-load-metrics-bin" + reserved},
      {"grpc=1,grpcx=1,x-grpc-status=1,hostname=1,tea=1,x-user-agent=1", ""},
      {"x-trace-bin=%00%FF%0A", ""},
      {"Api-Key=any printable ~!@#$%25^&*()", ""},
      {"x-empty=", ""},
  };
  for (const auto& c : cases) {
    Env env({{"OTEL_EXPORTER_OTLP_HEADERS", c.headers}});
    auto s = otlp_settings_from_env("http://h:1");
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.headers << ": " << s.error();
      continue;
    }
    ASSERT_FALSE(s) << c.headers;
    EXPECT_EQ(s.error(), c.error) << c.headers;
  }
}

TEST(OtlpSettings, TimeoutsSaturateInsteadOfWrapping) {
  struct Case {
    std::string text;
    std::chrono::milliseconds timeout;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", kForever},
      {"9223372036854775808", kForever},
      {"123456789012345678901234567890", kForever},
      {"1", 1ms},
      {"-1", 10000ms},
  };
  for (const auto& c : cases) {
    Env env({{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", c.text}});
    auto s = otlp_settings_from_env("http://h:1");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->timeout, c.timeout) << c.text;
  }
}

// An export timeout of 0 would fail every export and leave shutdown no time to send anything:
// init refuses it, naming the variable that applies.
TEST(ExportSettings, AnExportTimeoutOfZeroIsRefusedNamingItsVariable) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted, with these timeouts
    std::chrono::milliseconds exporter{};
    std::chrono::milliseconds batch{};
  };
  const auto refused = [](std::string_view variable) {
    return fmt::format("invalid export timeout `{}`: 0 would fail every export", variable);
  };
  const std::vector<Case> cases = {
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}}, refused("OTEL_EXPORTER_OTLP_TIMEOUT")},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "0"}}, refused("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")},
      {{{"OTEL_BSP_EXPORT_TIMEOUT", "0"}}, refused("OTEL_BSP_EXPORT_TIMEOUT")},
      {{{"OTEL_BSP_EXPORT_TIMEOUT", "000"}}, refused("OTEL_BSP_EXPORT_TIMEOUT")},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "5000"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "0"}},
       refused("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT")},
      // An empty _TRACES_ variable leaves the general one to apply.
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", ""}},
       refused("OTEL_EXPORTER_OTLP_TIMEOUT")},
      // The general variable does not apply when the _TRACES_ one is set.
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}, {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"}},
       "",
       700ms,
       30000ms},
      {{{"OTEL_BSP_EXPORT_TIMEOUT", "1"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "1"}}, "", 1ms, 1ms},
      {{{"OTEL_BSP_EXPORT_TIMEOUT", "soon"}}, "", 10000ms, 30000ms},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i);
    Env env(c.env);
    const auto s = export_settings_from_env("http://h:1");
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ(s->exporter.timeout, c.exporter);
      EXPECT_EQ(s->batch.export_timeout, c.batch);
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
  }
}

// The resource goes with every request: text in it that is not UTF-8 would make every export
// fail, so init refuses it, naming the key and never the value.
TEST(OtlpSettings, AResourceThatIsNotUtf8IsRefusedByKey) {
  struct Case {
    std::string attributes;  // OTEL_RESOURCE_ATTRIBUTES
    std::string service;     // OTEL_SERVICE_NAME
    std::string error;       // empty: accepted
  };
  const std::string value_rule = "`: values must be UTF-8";
  const std::vector<Case> cases = {
      {"k=%FF", "", "invalid value for resource attribute `k" + value_rule},
      {"team=ok,k=s3cr%E9t", "", "invalid value for resource attribute `k" + value_rule},
      {"k=%C0%AF", "", "invalid value for resource attribute `k" + value_rule},
      {"k=%ED%A0%80", "", "invalid value for resource attribute `k" + value_rule},
      {"k=%F4%90%80%80", "", "invalid value for resource attribute `k" + value_rule},
      {"k=%E2%82", "", "invalid value for resource attribute `k" + value_rule},
      {"k%FF=v", "", "invalid resource attribute key `k\\xff`: keys must be UTF-8"},
      {"k=v", "caf%E9", ""},  // the configured service name replaces it
      {"k=th%C3%A9,cup=%F0%9F%8D%B5", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Env env({{"OTEL_RESOURCE_ATTRIBUTES", c.attributes}, {"OTEL_SERVICE_NAME", c.service}});
    const auto checked = check_resource(build_resource("kolv"));
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.attributes << ": " << checked.error();
      continue;
    }
    ASSERT_FALSE(checked) << c.attributes;
    EXPECT_EQ(checked.error(), c.error) << c.attributes;
  }
  // A service name that is not UTF-8, from wherever it comes.
  Env env({});
  const auto checked = check_resource(build_resource("caf\xe9"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "invalid value for resource attribute `service.name" + value_rule);
}

// The one form every message gives the endpoint in, for any text: scheme, host and port.
TEST(ShownEndpoint, SchemeHostAndPortOnly) {
  struct Case {
    std::string endpoint;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"http://h:4317", "http://h:4317"},
      {"http://h:4317/?token=t0k", "http://h:4317"},
      {"http://h:4317?token=t0k", "http://h:4317"},
      {"http://h:4317#t0k", "http://h:4317"},
      {"http://h:4317/v1/t0k/traces?x=1#y", "http://h:4317"},
      {"HTTPS://Collector.example/v1/traces", "HTTPS://Collector.example"},
      {"https://h?token=t0k", "https://h"},
      {"http://h/", "http://h"},
      {"http://alice:s3cret@h:4317/?token=t0k", "http://h:4317"},
      {"http://alice:s3cr@t@h:4317#t0k", "http://h:4317"},
      {"http://[::1]:4317/?token=t0k", "http://[::1]:4317"},
      {"http://[::1]?token=t0k", "http://[::1]"},
      {"http://alice:s3cret@[fe80::1%25eth0]:9/t0k", "http://[fe80::1%25eth0]:9"},
      {"grpc://h:1/?token=t0k", "grpc://h:1"},
      {"localhost:4317/?token=t0k", "localhost:4317"},
      {"alice:s3cret@collector:1?t0k", "collector:1"},
      {"//h:1/t0k", "//h:1"},
      // A '/', '?' or '#' before the last '@' belongs to a path or to a password: either way
      // what follows the '@' is no sure host.
      {"http://h:4317/?email=alice@corp&token=t0k", "http://"},
      {"http://alice:hun/ter2@h:1", "http://"},
      {"http://alice:hun?ter2@h:1", "http://"},
      {"http://alice:hun#ter2@h:1", "http://"},
      {"http:/alice:hunter2@h:1", ""},
      {"?token=t0k", ""},
      {"not a uri", "not a uri"},
      {"http://", "http://"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string shown = shown_endpoint(c.endpoint);
    EXPECT_EQ(shown, c.shown) << c.endpoint;
    for (const char* secret : {"alice", "s3cr", "hun", "ter2", "t0k", "corp"}) {
      EXPECT_FALSE(shown.contains(secret)) << c.endpoint << " shows " << secret;
    }
  }
}

TEST(Redact, EveryOccurrenceOfEverySecret) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string redacted;
  };
  const std::vector<Case> cases = {
      {"HDR:CLI: x-key: t0k3n", {"t0k3n"}, "HDR:CLI: x-key: <redacted>"},
      {"a t0k t0k b", {"t0k"}, "a <redacted> <redacted> b"},
      {"t0kt0k", {"t0k"}, "<redacted><redacted>"},
      {"one two", {"one", "two"}, "<redacted> <redacted>"},
      {"nothing here", {"", "absent"}, "nothing here"},
      {"red", {"red"}, "<redacted>"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.redacted) << c.text;
}
}  // namespace
}  // namespace kolv::telemetry
