/*
 * Tests the readers of numeric variables: digits only, saturating at the uint64 maximum, and
 * durations that become kForever beyond a cap.
 */
#include "kolv/telemetry/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace kolv::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(EnvNumbers, DigitsOnlyAndSaturating) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> number;
    std::optional<std::chrono::milliseconds> millis;
  };
  // Leading zeros are accepted; a sign, a space or a decimal point rejects the whole text. The
  // duration cap lies between two of the rows: 3153599999999 stays as given, while 3153600000000
  // and above become kForever.
  const Case cases[] = {
      {"0", 0, 0ms},
      {"5000", 5000, 5000ms},
      {"007", 7, 7ms},
      {"9223372036854775807", 9223372036854775807u, kForever},
      {"9223372036854775808", 9223372036854775808u, kForever},
      {"18446744073709551615", kMax, kForever},
      {"18446744073709551616", kMax, kForever},
      {"123456789012345678901234567890", kMax, kForever},
      {"3153600000000", 3153600000000u, kForever},
      {"3153599999999", 3153599999999u, 3153599999999ms},
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {"soon", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(number_from_text(c.text), c.number) << c.text;
    EXPECT_EQ(millis_from_text(c.text), c.millis) << c.text;
  }
}

TEST(EnvNumbers, ForeverStillFitsEveryClock) {
  // Adding kForever to now must not overflow either clock, or the sum would compare lower.
  EXPECT_GT(std::chrono::steady_clock::now() + kForever, std::chrono::steady_clock::now());
  EXPECT_GT(std::chrono::system_clock::now() + kForever, std::chrono::system_clock::now());
}

TEST(EnvNumbers, UnsetVariablesGiveNothing) {
  ::unsetenv("KOLV_TEST_NUMBER");
  EXPECT_EQ(env_number("KOLV_TEST_NUMBER"), std::nullopt);
  EXPECT_EQ(env_millis("KOLV_TEST_NUMBER"), std::nullopt);
  ::setenv("KOLV_TEST_NUMBER", "99999999999999999999", 1);
  // Text too large for uint64 saturates rather than failing.
  EXPECT_EQ(env_number("KOLV_TEST_NUMBER"), kMax);
  EXPECT_EQ(env_millis("KOLV_TEST_NUMBER"), kForever);
  ::unsetenv("KOLV_TEST_NUMBER");
}

}  // namespace
}  // namespace kolv::telemetry
