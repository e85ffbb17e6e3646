// The three graph reply readers: accepted shapes and the exact failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction.hpp"

namespace kolv::graph {
namespace {

enum class Reply { Entities, Relations, Deletions };

// Every reply read back as rows of texts, so one table serves the three readers.
Result<std::vector<std::vector<std::string>>> read_rows(Reply kind, const std::string& raw) {
  std::vector<std::vector<std::string>> rows;
  switch (kind) {
    case Reply::Entities: {
      auto r = parse_json_response<EntityExtractionOutput>(raw);
      if (!r) return fail(std::move(r.error()));
      for (auto& e : r->entities) rows.push_back({e.entity, e.entity_type});
      break;
    }
    case Reply::Relations: {
      auto r = parse_json_response<RelationExtractionOutput>(raw);
      if (!r) return fail(std::move(r.error()));
      for (auto& x : r->relations) rows.push_back({x.source, x.relationship, x.destination});
      break;
    }
    case Reply::Deletions: {
      auto r = parse_json_response<DeletionOutput>(raw);
      if (!r) return fail(std::move(r.error()));
      for (auto& x : r->deletions) rows.push_back({x.source, x.relationship, x.destination});
      break;
    }
  }
  return rows;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(GraphReplies, ReadShapes) {
  struct Case {
    Reply kind;
    std::string reply;
    Rows rows;
  };
  const Case cases[] = {
      {Reply::Entities,
       R"({"entities": [{"entity": "Alice", "entity_type": "Person"}]})",
       {{"Alice", "Person"}}},
      {Reply::Entities, "```json\n{\"entities\": []}\n```", {}},
      {Reply::Entities, "  ```\n{\"entities\": [[\"B\", \"Org\"]]}```  \n", {{"B", "Org"}}},
      {Reply::Entities, "```json```json {\"entities\": []} ``````", {}},
      {Reply::Entities, "{}", {}},
      {Reply::Entities, "[]", {}},
      {Reply::Entities,
       R"([[{"entity": " x ", "entity_type": "t", "extra": [1, {"a": 2}]}]])",
       {{" x ", "t"}}},
      {Reply::Entities,
       R"({"entities": [["A", "P"], ["A", "P"]], "note": null})",
       {{"A", "P"}, {"A", "P"}}},
      {Reply::Relations,
       R"({"relations": [{"source": "USER", "relationship": "Works At", "destination": "Acme"}]})",
       {{"USER", "Works At", "Acme"}}},
      {Reply::Relations,
       R"({"relations": [["a", "r", "b"], ["c", "s", "d"]]})",
       {{"a", "r", "b"}, {"c", "s", "d"}}},
      {Reply::Relations, "{}", {}},
      {Reply::Relations, "[[]]", {}},
      {Reply::Deletions,
       "```json\n{\"deletions\": [[\"a\", \"r\", \"b\"]]}\n```",
       {{"a", "r", "b"}}},
      {Reply::Deletions, "{}", {}},
      {Reply::Deletions, R"({"deletions": []})", {}},
  };
  for (const auto& c : cases) {
    auto rows = read_rows(c.kind, c.reply);
    ASSERT_TRUE(rows) << c.reply << "\n" << rows.error().display();
    EXPECT_EQ(*rows, c.rows) << c.reply;
  }
}

TEST(GraphReplies, FailuresNameTheReaderErrorAndQuoteTheReplyAsReceived) {
  struct Case {
    Reply kind;
    std::string reply;
    std::string reason;  // the reader's message, with its position in the cleaned text
  };
  const Case cases[] = {
      {Reply::Entities, R"({"entities": [{"entity": "A"}]})",
       "missing field `entity_type` at line 1 column 29"},
      {Reply::Entities, "```json\n{\"entities\": [{\"entity\": \"A\"}]}\n```\n",
       "missing field `entity_type` at line 1 column 29"},
      {Reply::Entities, R"({"entities": null})",
       "invalid type: null, expected a sequence at line 1 column 17"},
      {Reply::Entities, R"({"entities": [{"entity": 1, "entity_type": "P"}]})",
       "invalid type: integer `1`, expected a string at line 1 column 26"},
      {Reply::Entities, R"({"entities": ["A"]})",
       "invalid type: string \"A\", expected struct RawEntity at line 1 column 17"},
      {Reply::Entities, R"("x")",
       "invalid type: string \"x\", expected struct EntityExtractionOutput at line 1 column 3"},
      {Reply::Entities, R"({"entities": [["A"]]})",
       "invalid length 1, expected struct RawEntity with 2 elements at line 1 column 19"},
      {Reply::Entities, R"({"entities": [["A", "P", "x"]]})",
       "trailing characters at line 1 column 26"},
      {Reply::Entities, R"([[], []])", "trailing characters at line 1 column 6"},
      {Reply::Entities, R"({"entities": [], "entities": []})",
       "duplicate field `entities` at line 1 column 27"},
      // A repeated key right before the close is reported past the close.
      {Reply::Entities, R"({"entities": [["A", "P"]], "entities"} )",
       "duplicate field `entities` at line 1 column 38"},
      {Reply::Entities, R"({"entities": []} ```)", "trailing characters at line 1 column 18"},
      {Reply::Entities, "```JSON\n{\"entities\": []}\n```", "expected value at line 1 column 1"},
      {Reply::Entities, "", "EOF while parsing a value at line 1 column 0"},
      {Reply::Relations, R"({"relations": [["a", "r"]]})",
       "invalid length 2, expected struct RawRelation with 3 elements at line 1 column 25"},
      {Reply::Relations, R"({"relations": [{"source": "a", "relationship": "r"}]})",
       "missing field `destination` at line 1 column 51"},
      {Reply::Relations, R"({"relations": {}})",
       "invalid type: map, expected a sequence at line 1 column 14"},
      {Reply::Deletions, R"({"deletions": null})",
       "invalid type: null, expected a sequence at line 1 column 18"},
      {Reply::Deletions, R"({"deletions": [["a", "r", "b", "c"]]})",
       "trailing characters at line 1 column 32"},
      {Reply::Deletions, R"({"deletions": [{"source": "a", "destination": "b"}]})",
       "missing field `relationship` at line 1 column 50"},
  };
  for (const auto& c : cases) {
    auto rows = read_rows(c.kind, c.reply);
    ASSERT_FALSE(rows) << c.reply;
    EXPECT_EQ(rows.error().kind(), ErrorKind::Graph);
    EXPECT_EQ(rows.error().display(),
              "Graph store error: JSON parse error: " + c.reason + "\nRaw: " + c.reply);
  }
}

TEST(GraphReplies, UserMessagesJoinNamesAndTriples) {
  std::vector<Entity> entities(2);
  entities[0].name = "A";
  entities[1].name = "B";
  EXPECT_EQ(relation_user_message(entities, "t"), "Entities: A, B\nText: t");
  EXPECT_EQ(relation_user_message({}, "t"), "Entities: \nText: t");
  const std::vector<GraphSearchResult> existing = {{{"A", "r", "B"}, 0.9f}, {{"C", "s", "D"}, {}}};
  EXPECT_EQ(deletion_user_message(existing, "t"),
            "Here are the existing memories:\nA -- r -- B\nC -- s -- D\n\nNew Information:\nt");
  EXPECT_EQ(deletion_user_message({}, "t"),
            "Here are the existing memories:\n\n\nNew Information:\nt");
}

}  // namespace
}  // namespace kolv::graph
