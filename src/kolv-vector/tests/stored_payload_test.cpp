/*
 * Checks that a StoredPayload built from a Json value gives that value back through materialize(),
 * and that metadata() yields the payload's "metadata" member or null. Each case is compared three
 * ways: strict equality, dumped text and, for arrays, each element's type. A signed and an
 * unsigned 5 dump alike, so text alone would miss a changed number kind. Afterwards single values
 * are probed where the text cannot decide: the signed integer kind, negative zero, NaN and binary
 * subtypes.
 */
#include "stored_payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kolv/core/json.hpp"
#include "vector_test_support.hpp"

namespace kolv::vector::detail {
namespace {

using testing::json;

// Every value comes back with its kind: a signed and an unsigned 5 differ, as do 1 and 1.0.
TEST(StoredPayload, GivesBackEveryValueWithItsKind) {
  // Built by assignment rather than parsed, so "n" holds a signed integer; parsing the text 5
  // would give an unsigned one.
  Json signed_five = Json::object();
  signed_five["n"] = std::int64_t{5};
  Json binary = Json::object();
  binary["raw"] = Json::binary({1, 2, 255});
  binary["typed"] = Json::binary({0}, 42);
  // Negative zero, a value near the top of the double range and the smallest subnormal must all
  // survive, sign bit included.
  Json doubles = Json::array({-0.0, 1e308, 5e-324});
  const std::vector<Json> cases = {
      Json(),
      json("true"),
      json(R"("a text")"),
      json("[]"),
      json("{}"),
      json(R"({"user_id": "u1", "text": "Likes tea", "hash": "0123456789abcdef0123456789abcdef",
               "created_at": "2024-05-01T12:00:00.123456-07:00", "agent_id": null})"),
      json(R"({"a": [1, -1, 1.0, 18446744073709551615, -9223372036854775808, 0.1, false],
               "b": {"c": {"d": ["", "ünïcödé ✓", "\u0000"]}}})"),
      json(R"({"metadata": {"topic": "drinks", "n": [1, 2.5, -3]}, "text": "x"})"),
      json(R"({"metadata": null})"),
      json(R"({"metadata": "not an object", "other": 1})"),
      json(R"(["metadata", {"metadata": 1}])"),
      signed_five,
      binary,
      doubles,
  };
  for (const Json& payload : cases) {
    const StoredPayload stored(payload);
    const Json back = stored.materialize();
    EXPECT_TRUE(core::json_strict_equal(back, payload)) << payload.dump();
    EXPECT_EQ(back.dump(), payload.dump());
    // Element types are compared one by one for arrays, where 1 and 1.0 differ only in kind.
    for (std::size_t i = 0; payload.is_array() && i < payload.size(); ++i)
      EXPECT_EQ(back[i].type(), payload[i].type()) << payload.dump();
    // Only an object with a "metadata" key gives it back, whatever its type; arrays that merely
    // hold the string "metadata", and objects without the key, give null.
    const Json want_metadata =
        payload.is_object() && payload.contains("metadata") ? payload["metadata"] : Json();
    EXPECT_TRUE(core::json_strict_equal(stored.metadata(), want_metadata)) << payload.dump();
  }
  EXPECT_EQ(StoredPayload(signed_five).materialize()["n"].type(), Json::value_t::number_integer);
  EXPECT_TRUE(std::signbit(StoredPayload(doubles).materialize()[0].get<double>()));
  const Json nan = Json::array({std::numeric_limits<double>::quiet_NaN()});
  EXPECT_TRUE(std::isnan(StoredPayload(nan).materialize()[0].get<double>()));
  EXPECT_EQ(StoredPayload(binary).materialize()["typed"].get_binary().subtype(), 42u);
  EXPECT_FALSE(StoredPayload(binary).materialize()["raw"].get_binary().has_subtype());
}

}  // namespace
}  // namespace kolv::vector::detail
