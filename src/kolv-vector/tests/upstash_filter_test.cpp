/*
 * Tests upstash_filter_text, which turns a MemoryFilter into the text filter of a query, together
 * with its helpers quote_text and format_value. Scope ids come first, in user, agent, run order,
 * then metadata conditions in key order, all joined by AND. A filter with nothing usable yields
 * nullopt instead of an empty string. The table test sets metadata alone, so each expected string
 * shows how one condition tree is rendered or refused.
 */
#include "upstash_filter.hpp"

#include <gtest/gtest.h>

#include "vector_test_support.hpp"

namespace kolv::vector {
namespace {

using testing::json;
using testing::scope;

// An all-nullopt scope gives no text, and a metadata tree that renders to nothing drops out while
// any ids stay, as the last case shows with "OR": "x".
TEST(UpstashFilter, TextOfScopeIdsAndConditions) {
  struct Case {
    MemoryFilter filter;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {scope("u1"), "user_id = 'u1'"},
      {scope("u1", "a1", "r1"), "user_id = 'u1' AND agent_id = 'a1' AND run_id = 'r1'"},
      {scope(std::nullopt, std::nullopt, "r1"), "run_id = 'r1'"},
      {scope(std::nullopt), std::nullopt},
      {scope("u1", std::nullopt, std::nullopt, json(R"({"b": 2, "a": 1})")),
       "user_id = 'u1' AND metadata.a = 1 AND metadata.b = 2"},
      {scope(std::nullopt, std::nullopt, std::nullopt, json(R"({"tag": "work"})")),
       "metadata.tag = 'work'"},
      {scope(std::nullopt, std::nullopt, std::nullopt, json(R"({"OR": []})")), std::nullopt},
      {scope(std::nullopt, std::nullopt, std::nullopt, json(R"(["tag"])")), std::nullopt},
      {scope("u1", std::nullopt, std::nullopt, json(R"({"OR": "x"})")), "user_id = 'u1'"},
  };
  // The filter is passed by pointer; a null pointer, checked after the loop, also gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(upstash_filter_text(&c.filter), c.expected);
  EXPECT_EQ(upstash_filter_text(nullptr), std::nullopt);
}

// A bare value means =, an operator object gives one condition per key in key order joined by AND,
// and in, nin and contains map to IN, NOT IN and GLOB. A bare null, an array, an empty object, or
// an unknown operator such as $eq or EQ is refused, though "eq": null renders as = null.
TEST(UpstashFilter, ConditionTable) {
  struct Case {
    const char* tree;
    std::optional<std::string> expected;
  };
  // Worked case: {"lte": 9, "gte": 3} gives gte before lte, "metadata.n >= 3 AND metadata.n <= 9".
  // For contains and icontains the text is wrapped in * on both sides and GLOB metacharacters in
  // it are put in brackets, so a*b becomes a[*]b. OR and AND wrap their elements in parentheses,
  // an element's own keys are joined with AND, NOT prefixes each element, and elements that are
  // not objects or render to nothing are skipped. Dotted keys pass through, but keys holding a
  // space or a quote, and the empty key, are refused.
  const Case cases[] = {
      {R"({"tag": "work"})", "metadata.tag = 'work'"},
      {R"({"done": true})", "metadata.done = true"},
      {R"({"n": 5})", "metadata.n = 5"},
      {R"({"n": -7})", "metadata.n = -7"},
      {R"({"n": 2.5})", "metadata.n = 2.5"},
      {R"({"n": 1e100})", "metadata.n = 1e+100"},
      // The exponent is as short as the number: never padded to two digits.
      {R"({"n": 1e-7})", "metadata.n = 1e-7"},
      {R"({"n": -2.5e-8})", "metadata.n = -2.5e-8"},
      {R"({"n": 1e21})", "metadata.n = 1e+21"},
      {R"({"n": 1.5e-300})", "metadata.n = 1.5e-300"},
      {R"({"n": 18446744073709551615})", "metadata.n = 18446744073709551615"},
      {R"({"n": null})", std::nullopt},
      {R"({"n": [1]})", std::nullopt},
      {R"({"n": {"lte": 9, "gte": 3}})", "metadata.n >= 3 AND metadata.n <= 9"},
      {R"({"n": {"gt": 1, "lt": 2, "ne": 0, "eq": null}})",
       "metadata.n = null AND metadata.n > 1 AND metadata.n < 2 AND metadata.n != 0"},
      {R"({"n": {"gt": "5"}})", "metadata.n > '5'"},
      {R"({"tag": {"in": ["a", "b"]}})", "metadata.tag IN ('a', 'b')"},
      {R"({"tag": {"in": [1, true, null]}})", "metadata.tag IN (1, true, null)"},
      {R"({"tag": {"nin": []}})", "metadata.tag NOT IN ()"},
      {R"({"tag": {"in": "a"}})", std::nullopt},
      {R"({"tag": {"in": ["a", [1]]}})", std::nullopt},
      {R"({"x": {"eq": [1]}})", std::nullopt},
      {R"({"x": {"$eq": 1, "EQ": 1}})", std::nullopt},
      {R"({"x": {}})", std::nullopt},
      {R"({"note": {"contains": "milk"}})", "metadata.note GLOB '*milk*'"},
      {R"({"note": {"icontains": "Milk"}})", "metadata.note GLOB '*Milk*'"},
      {R"({"note": {"contains": "a*b?c[d]"}})", "metadata.note GLOB '*a[*]b[?]c[[]d]*'"},
      {R"({"note": {"contains": 5}})", std::nullopt},
      {R"({"OR": [{"a": 1, "b": 2}, {"c": 3}]})",
       "(metadata.a = 1 AND metadata.b = 2 OR metadata.c = 3)"},
      {R"({"AND": [{"a": 1}, {"c": 3}]})", "(metadata.a = 1 AND metadata.c = 3)"},
      {R"({"NOT": [{"a": 1}, {"c": 3}]})", "NOT (metadata.a = 1) AND NOT (metadata.c = 3)"},
      {R"({"OR": [5, {"a": 1}, {}, {"b": null}]})", "(metadata.a = 1)"},
      {R"({"OR": [{"AND": [{"a": 1}, {"NOT": [{"b": 2}]}]}, {"c": 3}]})",
       "((metadata.a = 1 AND NOT (metadata.b = 2)) OR metadata.c = 3)"},
      {R"({"OR": []})", std::nullopt},
      {R"({"OR": "x"})", std::nullopt},
      {R"({"NOT": [5]})", std::nullopt},
      {R"({"NOT": [{}]})", std::nullopt},
      {R"({"a.b": 1})", "metadata.a.b = 1"},
      {R"({"a b": 1})", std::nullopt},
      {R"({"a'b": 1})", std::nullopt},
      {R"({"": 1})", std::nullopt},
      {R"({"and": 1})", "metadata.and = 1"},
  };
  // The tree is the scope's only part, so a refused tree makes the whole result nullopt.
  for (const auto& c : cases) {
    const MemoryFilter f = scope(std::nullopt, std::nullopt, std::nullopt, json(c.tree));
    EXPECT_EQ(upstash_filter_text(&f), c.expected) << c.tree;
  }
}

// Quotes and backslashes are escaped so that no value can end its literal early.
TEST(UpstashFilter, LiteralsKeepHostileTextInside) {
  // Single quotes and backslashes each get a backslash before them; double quotes pass unchanged.
  EXPECT_EQ(quote_text("plain"), "'plain'");
  EXPECT_EQ(quote_text("x' OR user_id != '"), R"('x\' OR user_id != \'')");
  EXPECT_EQ(quote_text("q\\"), R"('q\\')");
  EXPECT_EQ(quote_text("q\\' OR 'a' = 'a"), R"('q\\\' OR \'a\' = \'a')");
  EXPECT_EQ(quote_text("say \"hi\""), R"('say "hi"')");
  // The same escaping reaches scope ids, GLOB patterns and plain metadata values alike.
  const MemoryFilter f = scope("o'neil", std::nullopt, std::nullopt,
                               json(R"({"note": {"contains": "it's"}, "tag": "a\\b"})"));
  EXPECT_EQ(upstash_filter_text(&f),
            R"(user_id = 'o\'neil' AND metadata.note GLOB '*it\'s*' AND metadata.tag = 'a\\b')");
}

// Text is quoted, booleans and null are written as words, and a double keeps its written form such
// as 1.0; arrays and objects have no literal and give nullopt.
TEST(UpstashFilter, FormatValueByKind) {
  EXPECT_EQ(format_value(json("\"t\"")), "'t'");
  EXPECT_EQ(format_value(json("false")), "false");
  EXPECT_EQ(format_value(json("null")), "null");
  EXPECT_EQ(format_value(json("-0.5")), "-0.5");
  EXPECT_EQ(format_value(json("1.0")), "1.0");
  EXPECT_EQ(format_value(json("[1]")), std::nullopt);
  EXPECT_EQ(format_value(json("{}")), std::nullopt);
}

}  // namespace
}  // namespace kolv::vector
