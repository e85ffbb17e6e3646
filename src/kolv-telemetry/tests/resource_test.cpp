/*
 * Tests two things. build_resource must take service.name from its argument over both
 * OTEL_SERVICE_NAME and the service.name in OTEL_RESOURCE_ATTRIBUTES, keep a single service.name,
 * percent-decode attribute values and add the SDK fields. parse_key_values must trim, decode and
 * drop malformed entries.
 */
#include "kolv/telemetry/resource.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kolv/telemetry/key_values.hpp"

namespace kolv::telemetry {
namespace {

TEST(Resource, SdkThenEnvironmentThenTheConfiguredServiceName) {
  // Gives the string value of the first field named `key`, or "<absent>" when no field has that
  // name.
  auto text = [](const Fields& fields, const std::string& key) -> std::string {
    for (const auto& f : fields)
      if (f.name == key) return std::get<std::string>(f.value);
    return "<absent>";
  };
  {
    ::setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=attr,host.name=h%201,team=x", 1);
    ::setenv("OTEL_SERVICE_NAME", "env-name", 1);
    const Fields r = build_resource("configured");
    EXPECT_EQ(text(r, "service.name"), "configured");
    // "h%201" in the environment arrives decoded, so attribute values are percent-decoded like
    // parse_key_values output.
    EXPECT_EQ(text(r, "host.name"), "h 1");
    EXPECT_EQ(text(r, "telemetry.sdk.language"), "cpp");
    EXPECT_EQ(text(r, "telemetry.sdk.name"), "kolv");
    EXPECT_NE(text(r, "telemetry.sdk.version"), "<absent>");
    std::size_t service_names = 0;
    for (const auto& f : r) service_names += f.name == "service.name";
    // The configured name replaces the environment's service.name instead of being added beside
    // it.
    EXPECT_EQ(service_names, 1u);
    ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    ::unsetenv("OTEL_SERVICE_NAME");
  }
}

TEST(KeyValues, PercentDecodingAndSkippedEntries) {
  // Keys and values are trimmed, %41%2c decodes to "A,", and invalid or truncated escapes stay
  // literal. An entry with an empty key or no '=' is dropped.
  EXPECT_EQ(parse_key_values(" a = 1 ,b=%41%2c,c=%zz,d=%4,=x,e"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "A,"}, {"c", "%zz"}, {"d", "%4"}}));
  EXPECT_TRUE(parse_key_values("").empty());
}

}  // namespace
}  // namespace kolv::telemetry
