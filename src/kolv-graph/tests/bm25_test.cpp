// Tokens and BM25 scores, the expected scores worked out by hand from the formula.
#include "bm25.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "text.hpp"

namespace kolv::graph {
namespace {

TEST(Tokenize, LowerCasesFullyAndSplitsAtEverythingButLettersAndNumbers) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"alice works_at acme", {"alice", "works", "at", "acme"}},
      {"  Hello, WORLD!! x-y ", {"hello", "world", "x", "y"}},
      {"R2D2 v1.5", {"r2d2", "v1", "5"}},
      {"", {}},
      {"-- _ !? ", {}},
      // Greek capital sigma lower-cases to the final form at a word's end.
      {"\u039f\u0394\u039f\u03a3", {"\u03bf\u03b4\u03bf\u03c2"}},
      {"\u00c4PFEL-Stra\u00dfe", {"\u00e4pfel", "stra\u00dfe"}},
      // Numbers of every category count: Arabic-Indic digit three, one half, circled one.
      {"\u0663 \u00bd\u2460", {"\u0663", "\u00bd\u2460"}},
      {"\u6771\u4eac\u3001\u5927\u962a", {"\u6771\u4eac", "\u5927\u962a"}},
      {"caf\u00e9\U0001F642bar", {"caf\u00e9", "bar"}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens_of(c.text), c.tokens) << c.text;
}

std::vector<GraphSearchResult> hits(std::vector<std::vector<std::string>> triples) {
  std::vector<GraphSearchResult> out;
  for (std::size_t i = 0; i < triples.size(); ++i) {
    out.push_back({{triples[i][0], triples[i][1], triples[i][2]}, 0.5f + 0.01f * i});
  }
  return out;
}

TEST(Bm25Rerank, ScoresFromTheFormula) {
  struct Case {
    std::vector<std::vector<std::string>> docs;
    std::string query;
    std::size_t limit;
    std::vector<std::string> order;  // sources, best first
    std::vector<float> scores;
  };
  const double ln2 = std::log(2.0);
  const double ln12 = std::log(1.2);
  // "a r b" (dl 3) and "a knows_well c" (dl 4): avgdl 3.5, df(a) = 2, idf = ln 1.2.
  const double first = ln12 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 3 / 3.5));
  const double second = ln12 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 4 / 3.5));
  const Case cases[] = {
      {{{"alice", "works_at", "acme"}, {"bob", "lives_in", "paris"}},
       "where does alice work",
       5,
       {"alice", "bob"},
       {static_cast<float>(ln2), 0.0f}},
      {{{"bob", "lives_in", "paris"}, {"alice", "works_at", "acme"}},
       "Where does ALICE work?",
       5,
       {"alice", "bob"},
       {static_cast<float>(ln2), 0.0f}},
      {{{"a", "r", "b"}, {"a", "knows_well", "c"}}, "a", 5, {"a", "a"}, {0.19363807f, 0.17225473f}},
      {{{"a", "r", "b"}, {"a", "knows_well", "c"}},
       "a a",
       5,
       {"a", "a"},
       {static_cast<float>(2 * first), static_cast<float>(2 * second)}},
      {{{"a", "r", "b"}, {"a", "knows_well", "c"}}, "a", 1, {"a"}, {0.19363807f}},
      {{{"a", "r", "b"}, {"a", "knows_well", "c"}}, "a", 0, {}, {}},
      // No shared token: every score 0, the given order kept.
      {{{"x", "r", "y"}, {"z", "r", "w"}, {"v", "r", "u"}},
       "nothing",
       5,
       {"x", "z", "v"},
       {0.0f, 0.0f, 0.0f}},
      // Every document empty (average length 0): scores 0, never NaN, order kept.
      {{{"--", "_", "!"}, {"", "", ""}}, "alice", 5, {"--", ""}, {0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    const auto given = hits(c.docs);
    const auto ranked = bm25::rerank(given, c.query, c.limit);
    ASSERT_EQ(ranked.size(), c.order.size()) << c.query;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      EXPECT_EQ(ranked[i].triple.source, c.order[i]) << c.query << " #" << i;
      ASSERT_TRUE(ranked[i].score.has_value());
      EXPECT_FLOAT_EQ(*ranked[i].score, c.scores[i]) << c.query << " #" << i;
    }
  }
  EXPECT_NEAR(first, 0.19363807, 1e-8);
  EXPECT_NEAR(second, 0.17225473, 1e-8);
}

TEST(Bm25Rerank, TiesKeepTheGivenOrder) {
  // Three documents of one length with one "a" each tie and keep their order behind "a a a".
  auto given = hits({{"a", "r", "b"}, {"b", "r", "a"}, {"a", "r", "c"}, {"a", "a", "a"}});
  const auto ranked = bm25::rerank(given, "a", 10);
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0].triple.destination, "a");
  EXPECT_EQ(ranked[1].triple.source, "a");
  EXPECT_EQ(ranked[1].triple.destination, "b");
  EXPECT_EQ(ranked[2].triple.source, "b");
  EXPECT_EQ(ranked[3].triple.destination, "c");
  EXPECT_EQ(*ranked[1].score, *ranked[2].score);
  EXPECT_GT(*ranked[0].score, *ranked[1].score);
}

TEST(Bm25Rerank, QueryWithoutTokensKeepsTheFirstHitsAndTheirScores) {
  const auto given = hits({{"a", "r", "b"}, {"c", "s", "d"}, {"e", "t", "f"}});
  for (const std::string query : {"", "?!", " -- _ "}) {
    const auto kept = bm25::rerank(given, query, 2);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].triple.source, "a");
    EXPECT_EQ(kept[1].triple.source, "c");
    EXPECT_EQ(kept[0].score, given[0].score);
    EXPECT_EQ(kept[1].score, given[1].score);
  }
  EXPECT_TRUE(bm25::rerank({}, "a", 5).empty());
}

}  // namespace
}  // namespace kolv::graph
