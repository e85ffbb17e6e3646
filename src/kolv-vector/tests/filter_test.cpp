/*
 * Tests the JSON filter helpers with tables of cases. Each row is run through values_equal,
 * matches_filter or eval_filter_object, and the result is compared with the expected boolean. The
 * streamed condition text names any row that fails. Together the tables pin down numeric equality,
 * how missing or non-object metadata is read, and how AND, OR and NOT combine.
 */
#include "kolv/vector/filter.hpp"

#include <gtest/gtest.h>

#include "vector_test_support.hpp"

namespace kolv::vector {
namespace {

using testing::json;
using testing::scope;

// Numbers compare across integer and floating kinds only at top level: "1" equals "1.0", but "[1]"
// differs from "[1.0]" and {"k": 1} differs from {"k": 1.0}. Inside containers the number kind
// must match too. The tolerance is absolute and tiny: 1e-17 and 2e-17 are equal, while 0.1 and
// 0.1000000000000004 are not.
TEST(ValuesEqual, NumberKindsAndStrictContainers) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1", true},
      {"1", "1.0", true},
      {"-1", "-1.0", true},
      {"9007199254740992", "9007199254740993", true},  // the same double
      {"0.1", "0.1000000000000004", false},
      {"1e-17", "2e-17", true},  // absolute tolerance
      {"1", "\"1\"", false},
      {"0", "false", false},
      {"null", "null", true},
      {"null", "0", false},
      {"\"a\"", "\"a\"", true},
      {"\"a\"", "\"A\"", false},
      {"[1]", "[1]", true},
      {"[1]", "[1.0]", false},
      {"[1, 2]", "[1]", false},
      {R"({"k": 1})", R"({"k": 1})", true},
      {R"({"k": 1})", R"({"k": 1.0})", false},
      {R"({"k": 1})", R"({"j": 1})", false},
  };
  // The streamed pair names the failing row, because the loop gives no other position.
  for (const auto& c : cases)
    EXPECT_EQ(values_equal(json(c.a), json(c.b)), c.equal) << c.a << " vs " << c.b;
  // Built integers are of the unsigned kind when not negative, like parsed ones.
  EXPECT_TRUE(values_equal(Json::array({Json(1)}), json("[1]")));
}

// With no "metadata" key every field reads as null. So null and {"eq": null} pass, {"a": 1} fails,
// {"ne": 1} and {"nin": [1]} pass, and {"contains": ""} fails even though the needle is empty.
TEST(MatchesFilter, PayloadsThatAreNotObjectsOrLackMetadata) {
  const Json no_metadata = json(R"({"user_id": "u1", "text": "t"})");
  struct Case {
    const char* condition;
    bool passes;
  };
  const Case cases[] = {
      {"{}", true},
      {R"({"a": null})", true},
      {R"({"a": {"eq": null}})", true},
      {R"({"a": 1})", false},
      {R"({"a": {"ne": 1}})", true},
      {R"({"a": {"contains": ""}})", false},
      {R"({"a": {"nin": [1]}})", true},
  };
  for (const auto& c : cases) {
    // Only the metadata condition is set, so the three scope fields do not constrain the payload.
    const MemoryFilter f = scope(std::nullopt, std::nullopt, std::nullopt, json(c.condition));
    EXPECT_EQ(matches_filter(no_metadata, f), c.passes) << c.condition;
  }
  const MemoryFilter user = scope("u1");
  // Once a scope field is set, payloads that are not objects fail, whether an array or a bare
  // string. An empty MemoryFilter accepts even an array.
  EXPECT_FALSE(matches_filter(json("[]"), user));
  EXPECT_FALSE(matches_filter(json("\"u1\""), user));
  EXPECT_TRUE(matches_filter(json("[]"), MemoryFilter{}));
  // A metadata value that is not an object reads every field as null.
  const MemoryFilter null_field =
      scope(std::nullopt, std::nullopt, std::nullopt, json(R"({"a": null})"));
  EXPECT_TRUE(matches_filter(json(R"({"metadata": [1, 2]})"), null_field));
}

// An operand that is not an array passes: "OR": "x" and "AND": 5 are both true. A non-object
// element counts as passing, so "NOT": [5] is false and "OR": [5] is true. Empty lists give false
// for OR and true for AND and NOT. NOT fails as soon as any element matches, so "NOT": [{"a": 2},
// {"b": "x"}] is false. Field keys and logical keys in one object must all pass.
TEST(EvalFilterObject, LogicalKeysEvaluateAgainstTheSameValue) {
  const Json value = json(R"({"a": 1, "b": "x"})");
  struct Case {
    const char* condition;
    bool passes;
  };
  const Case cases[] = {
      {R"({"OR": []})", false},
      {R"({"AND": []})", true},
      {R"({"NOT": []})", true},
      {R"({"OR": "x"})", true},
      {R"({"AND": 5})", true},
      {R"({"NOT": [5]})", false},
      {R"({"OR": [5]})", true},
      {R"({"AND": [{"a": 1}, {"b": "x"}]})", true},
      {R"({"AND": [{"a": 1}, {"b": "y"}]})", false},
      {R"({"OR": [{"a": 2}, {"AND": [{"b": "x"}, {"NOT": [{"a": 3}]}]}]})", true},
      {R"({"NOT": [{"a": 2}, {"b": "x"}]})", false},
      {R"({"a": {"gt": 0}, "OR": [{"b": "y"}]})", false},
      {R"({"AND": [{"AND": [{"AND": [{"a": {"gte": 1, "lte": 1}}]}]}]})", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(eval_filter_object(value, json(c.condition)), c.passes) << c.condition;
}

}  // namespace
}  // namespace kolv::vector
