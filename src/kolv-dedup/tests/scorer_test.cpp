/*
 * Tests the forms the memory-update reply reader accepts and its exact failure text, including
 * line and column. It also tests candidate deduplication by id and the small-id list with its
 * mapping. Columns count bytes from 1, so `after`, the offset just past a marker, equals the
 * column of the marker's last character.
 */
#include "kolv/dedup/scorer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kolv::dedup {
namespace {

// Column (bytes of a one-line text) just after the first occurrence of `marker`.
std::size_t after(std::string_view text, std::string_view marker) {
  return text.find(marker) + marker.size();
}

std::string failure(std::string_view reason, std::size_t line, std::size_t column,
                    std::string_view raw) {
  // display() of a Serialization error begins with "Serialization error: ". Then come the prefix
  // passed by parse_memory_update_response, the reader's message and position, and the reply as
  // received.
  return "Serialization error: Failed to parse memory update response: " + std::string(reason) +
         " at line " + std::to_string(line) + " column " + std::to_string(column) +
         "\nRaw: " + std::string(raw);
}

TEST(ParseMemoryUpdateResponse, ReadsDecisionsInReplyOrder) {
  // Decisions come back in reply order. Unknown keys, such as "note" with its nested value and the
  // top-level "extra", are skipped, and an explicit null old_memory reads as no value.
  const std::string reply = R"({"memory": [
    {"id": "0", "text": "Likes tea", "event": "NONE"},
    {"id": "7", "text": "Lives in Oslo", "event": "ADD", "note": {"deep": [1, {"x": null}]}},
    {"id": "1", "text": "Plays chess weekly", "event": "UPDATE", "old_memory": "Plays chess"},
    {"id": "2", "text": "Owns a cat", "event": "DELETE", "old_memory": null}
  ], "extra": true})";
  auto parsed = parse_memory_update_response(reply);
  ASSERT_TRUE(parsed) << parsed.error().display();
  const auto& m = parsed->memory;
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].id, "0");
  EXPECT_EQ(m[0].event, MemoryAction::None);
  EXPECT_EQ(m[1].id, "7");
  EXPECT_EQ(m[1].text, "Lives in Oslo");
  EXPECT_EQ(m[1].event, MemoryAction::Add);
  EXPECT_EQ(m[1].old_memory, std::nullopt);
  EXPECT_EQ(m[2].event, MemoryAction::Update);
  EXPECT_EQ(m[2].old_memory, "Plays chess");
  EXPECT_EQ(m[3].event, MemoryAction::Delete);
  EXPECT_EQ(m[3].old_memory, std::nullopt);
}

TEST(ParseMemoryUpdateResponse, AcceptedForms) {
  const std::string body = R"({"memory": [{"id": "0", "text": "t", "event": "ADD"}]})";
  // Each form must give the same single ADD decision. Plain and padded bodies pass the first
  // reading, fenced ones only the second, and the last two cover a decision in array form and an
  // event written as a one-key object.
  const std::string cases[] = {
      body,
      "\n\n  " + body + " \n",                     // white space only: the first reading
      "```json\n" + body + "\n```",                // fenced: the second reading
      "```\n" + body + "\n```",                    // a bare fence
      "  ```json```json\n" + body + "\n``````  ",  // repeated fences at both ends
      R"({"memory": [["0", "t", "ADD", null]]})",  // a decision as an array of its values
      R"({"memory": [{"id": "0", "text": "t", "event": {"ADD": null}}]})",
  };
  for (const auto& reply : cases) {
    auto parsed = parse_memory_update_response(reply);
    ASSERT_TRUE(parsed) << reply << "\n" << parsed.error().display();
    ASSERT_EQ(parsed->memory.size(), 1u) << reply;
    EXPECT_EQ(parsed->memory[0].id, "0");
    EXPECT_EQ(parsed->memory[0].text, "t");
    EXPECT_EQ(parsed->memory[0].event, MemoryAction::Add);
  }
  auto empty = parse_memory_update_response(R"({"memory": []})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->memory.empty());
}

TEST(ParseMemoryUpdateResponse, FailuresQuoteTheSecondReadingAndTheReplyAsReceived) {
  struct Case {
    std::string reply;
    std::string reason;
    std::size_t column;  // all replies are one line
  };
  const std::string number_id = R"({"memory": [{"id": 0, "text": "a", "event": "ADD"}]})";
  const std::string lower_event = R"({"memory": [{"id": "0", "text": "a", "event": "add"}]})";
  const std::string other_word = R"({"memory": [{"id": "0", "text": "a", "event": "MODIFY"}]})";
  const std::string no_event = R"({"memory": [{"id": "0", "text": "a"}]})";
  const std::string no_text = R"({"memory": [{"event": "ADD", "id": "0"}]})";
  const std::string twice = R"({"memory": [{"id": "0", "id": "1", "text": "a", "event": "ADD"}]})";
  const std::string no_memory = R"({"decisions": []})";
  const std::string short_array = R"({"memory": [["0", "a", "ADD"]]})";
  const std::string preamble = R"(Here you go: {"memory": []})";
  const std::string trailing = R"({"memory": []} and more)";
  const std::string not_object = R"(["x"])";
  const std::string cut_after_comma = R"({"memory": [],)";
  // Each column is where reading stopped: the offending value's last character for type and
  // variant errors, the record's closing bracket for missing fields and wrong lengths, the
  // repeated key for duplicates, the first unexpected character otherwise, and the last character
  // for EOF, or column 0 for an empty reply.
  const Case cases[] = {
      {number_id, "invalid type: integer `0`, expected a string", after(number_id, "\"id\": 0")},
      {lower_event, "unknown variant `add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`",
       after(lower_event, "\"add\"")},
      {other_word, "unknown variant `MODIFY`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`",
       after(other_word, "\"MODIFY\"")},
      {no_event, "missing field `event`", after(no_event, "\"a\"}")},
      {no_text, "missing field `text`", after(no_text, "\"0\"}")},
      {twice, "duplicate field `id`", after(twice, "\"0\", \"id\"")},
      {no_memory, "missing field `memory`", no_memory.size()},
      {short_array, "invalid length 3, expected struct MemoryDecision with 4 elements",
       after(short_array, "\"ADD\"]")},
      {preamble, "expected value", 1},
      {trailing, "trailing characters", after(trailing, "} a")},
      // The array form of the response reads its one element as the decision list.
      {not_object, "invalid type: string \"x\", expected a sequence", after(not_object, "\"x\"")},
      {"5", "invalid type: integer `5`, expected struct MemoryUpdateResponse", 1},
      {"", "EOF while parsing a value", 0},
      {cut_after_comma, "EOF while parsing a value", cut_after_comma.size()},
  };
  for (const auto& c : cases) {
    auto parsed = parse_memory_update_response(c.reply);
    ASSERT_FALSE(parsed) << c.reply;
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Serialization);
    EXPECT_EQ(parsed.error().display(), failure(c.reason, 1, c.column, c.reply));
  }
}

TEST(ParseMemoryUpdateResponse, FencedFailureReportsTheCleanedTextPosition) {
  // Only the backquotes go: the word that follows them stays and fails the second reading.
  const std::string reply = "```JSON\n{\"memory\": []}\n```";
  auto parsed = parse_memory_update_response(reply);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().display(), failure("expected value", 1, 1, reply));

  // A fenced reply whose decision is broken reports the position inside the cleaned text.
  const std::string broken = "```json\n{\"memory\": [{\"id\": \"0\",\n \"text\": 5}]}\n```";
  auto second = parse_memory_update_response(broken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            failure("invalid type: integer `5`, expected a string", 2, 10, broken));
}

TEST(DeduplicateMemories, KeepsOneEntryPerIdWithTheFirstBestScore) {
  const Uuid a{{1}}, b{{2}}, c{{3}};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // a rises from 0.7 to 0.9, and the second 0.9 is not strictly greater, so "a at 0.9" stays. b's
  // NaN never wins, and c is kept because it has its own id, although its text matches b's.
  // Entries keep the order of first appearance.
  auto out = deduplicate_memories({
      {a, "a at 0.7", 0.7f},
      {b, "same text", 0.5f},
      {a, "a at 0.9", 0.9f},
      {c, "same text", 0.4f},
      {a, "a at 0.9 again", 0.9f},
      {b, "b at NaN", nan},
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, a);
  EXPECT_EQ(out[0].text, "a at 0.9");
  EXPECT_EQ(out[1].id, b);
  EXPECT_EQ(out[1].text, "same text");
  EXPECT_EQ(out[2].id, c);
  EXPECT_EQ(out[2].text, "same text");

  // An entry whose score is not a number is never replaced either.
  auto first_nan = deduplicate_memories({{a, "first", nan}, {a, "second", 1.0f}});
  ASSERT_EQ(first_nan.size(), 1u);
  EXPECT_EQ(first_nan[0].text, "first");
  EXPECT_TRUE(deduplicate_memories({}).empty());
}

TEST(BuildExistingMemoryDict, NumbersEntriesAndMapsSmallIdsBack) {
  std::vector<ExistingMemory> memories;
  // Eleven memories are needed to reach a two-digit small id, "10".
  for (std::uint8_t i = 0; i < 11; ++i)
    memories.push_back({Uuid{{i, 0xAB}}, "m" + std::to_string(i)});
  auto [list, mapping] = build_existing_memory_dict(memories);
  ASSERT_EQ(list.size(), 11u);
  EXPECT_EQ(list[10].dump(), R"({"id":"10","text":"m10"})");
  EXPECT_EQ(mapping.size(), 11u);
  EXPECT_EQ(mapping.resolve("0"), memories[0].id);
  EXPECT_EQ(mapping.resolve("10"), memories[10].id);
  // resolve matches only the exact decimal string: a leading zero, spaces, a sign, a decimal
  // point, an id one past the end and the empty string all miss.
  for (std::string_view unknown : {"01", " 1", "1 ", "11", "", "-1", "1.0"}) {
    EXPECT_EQ(mapping.resolve(unknown), std::nullopt) << unknown;
  }
  // Looking up by the memory id's own text also misses, since only small ids are keys.
  EXPECT_EQ(mapping.resolve(memories[3].id.to_string()), std::nullopt);

  // An empty input gives an empty JSON array and an empty mapping.
  auto [empty_list, empty_mapping] = build_existing_memory_dict({});
  EXPECT_EQ(empty_list.dump(), "[]");
  EXPECT_EQ(empty_mapping.resolve("0"), std::nullopt);
}

}  // namespace
}  // namespace kolv::dedup
