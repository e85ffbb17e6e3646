/*
 * Checks the typed JSON readers against their exact error texts. read_document runs one reader
 * over a whole text, and it either returns the value or an error whose display names what was
 * found, what was expected, and a line and column. The typed scalar readers are checked alone and
 * inside the optional_of and list_of wrappers. Records built by read_record from field descriptors
 * are accepted either as objects, with keys in any order and unknown keys skipped, or as arrays,
 * with values by position. The memory action reader accepts a bare word or a one-key object. Whole
 * display strings are compared, so any change to wording or to where a position is taken fails
 * here.
 */
#include "kolv/core/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kolv::core {
namespace {

// Flattens a read into one string so a single table column can hold both outcomes: "accepted" on
// success, otherwise the error's display text with its position.
template <class Read>
std::string error_of(std::string_view text, Read read) {
  auto result = read_document(text, read);
  if (result) return "accepted";
  return result.error().display();
}

TEST(TypedReaders, InvalidTypeNamesWhatWasFound) {
  struct Case {
    const char* text;
    const char* display;
  };
  // For a scalar, the column is the last character the reader consumed, so `-12` ends at 3 and `
  // false` at 6 after its leading space. Numbers keep their kind: `1e3` is a float shown as
  // `1000.0`, and `-0` is a float shown as `-0.0`. Empty input fails at column 0 and a bare `x` at
  // column 1.
  const Case as_string[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-12", "invalid type: integer `-12`, expected a string at line 1 column 3"},
      {"1.5", "invalid type: floating point `1.5`, expected a string at line 1 column 3"},
      {"2.0", "invalid type: floating point `2.0`, expected a string at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected a string at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {" false", "invalid type: boolean `false`, expected a string at line 1 column 6"},
      // A map or a sequence is named before its bracket is taken.
      {"{\"a\": 1}", "invalid type: map, expected a string at line 1 column 0"},
      {"  [1, 2]", "invalid type: sequence, expected a string at line 1 column 2"},
      {"1e-7", "invalid type: floating point `1e-7`, expected a string at line 1 column 4"},
      {"0.0001", "invalid type: floating point `0.0001`, expected a string at line 1 column 6"},
      {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // The input is streamed after each mismatch so that a failure names its table row.
  for (const auto& c : as_string) EXPECT_EQ(error_of(c.text, read_string), c.display) << c.text;

  // The f32 reader quotes a found string with its escapes written back, and the column counts raw
  // source bytes up to the closing quote: 8 for the escaped row.
  const Case others[] = {
      {"\"x\"", "invalid type: string \"x\", expected f32 at line 1 column 3"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected f32 at line 1 column 8"},
      {"null", "invalid type: null, expected f32 at line 1 column 4"},
  };
  for (const auto& c : others) EXPECT_EQ(error_of(c.text, read_f32), c.display) << c.text;
}

TEST(TypedReaders, NumbersAndTheirRanges) {
  // Integer and decimal texts both read as f32; 0.7 is compared with the float literal, so it only
  // needs to round to the same float.
  EXPECT_EQ(read_document("1", read_f32).value(), 1.0f);
  EXPECT_EQ(read_document("-3", read_f32).value(), -3.0f);
  EXPECT_EQ(read_document("0.7", read_f32).value(), 0.7f);
  // Each upper bound is read exactly: 4294967295 is the largest u32, and 18446744073709551615 is
  // the largest 64-bit unsigned value.
  EXPECT_EQ(read_document("4294967295", read_u32).value(), 4294967295u);
  EXPECT_EQ(read_document("0", read_u32).value(), 0u);
  EXPECT_EQ(read_document("18446744073709551615", read_usize).value(), 18446744073709551615u);

  struct Case {
    const char* text;
    const char* u32;
    const char* usize;
  };
  // `-1` has the right kind but the wrong range, so it is "invalid value", not "invalid type".
  // 4294967296 fails only for u32. `1.0` is still a float and is refused as one. One past the
  // 64-bit maximum is no longer read as an integer at all; it becomes a float shown as
  // 1.8446744073709552e19.
  const Case cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
       "invalid value: integer `-1`, expected usize at line 1 column 2"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10",
       "accepted"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
       "invalid type: floating point `1.5`, expected usize at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `1.0`, expected usize at line 1 column 3"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 20"},
      {"\"5\"", "invalid type: string \"5\", expected u32 at line 1 column 3",
       "invalid type: string \"5\", expected usize at line 1 column 3"},
      {"null", "invalid type: null, expected u32 at line 1 column 4",
       "invalid type: null, expected usize at line 1 column 4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_u32), c.u32) << c.text;
    EXPECT_EQ(error_of(c.text, read_usize), c.usize) << c.text;
  }
}

TEST(TypedReaders, OptionalAndList) {
  // optional_of maps null to nullopt and hands any other value to the inner reader, so its errors
  // are the inner reader's own.
  auto read_opt = optional_of(read_string);
  EXPECT_EQ(read_document("null", read_opt).value(), std::nullopt);
  EXPECT_EQ(read_document("\"a\"", read_opt).value(), std::optional<std::string>("a"));
  EXPECT_EQ(error_of("5", read_opt),
            "invalid type: integer `5`, expected a string at line 1 column 1");

  // list_of applies the inner reader to each element in order; empty strings and repeated items
  // are kept.
  auto read_texts = list_of(read_string);
  EXPECT_EQ(read_document("[]", read_texts).value(), std::vector<std::string>{});
  EXPECT_EQ(read_document("[\"a\", \"\", \"a\"]", read_texts).value(),
            (std::vector<std::string>{"a", "", "a"}));
  // An element error points at the bad element itself, column 7 here, not at the list.
  EXPECT_EQ(error_of("[\"a\", 1]", read_texts),
            "invalid type: integer `1`, expected a string at line 1 column 7");
  // A non-array is refused at column 0, before its bracket is taken, just as for the string
  // reader.
  EXPECT_EQ(error_of("{}", read_texts),
            "invalid type: map, expected a sequence at line 1 column 0");
  // Syntax errors point at the offending character: the `]` after the comma, or the second string
  // where a separator was due. A list cut short fails at its last byte.
  EXPECT_EQ(error_of("[\"a\",]", read_texts), "trailing comma at line 1 column 6");
  EXPECT_EQ(error_of("[\"a\" \"b\"]", read_texts), "expected `,` or `]` at line 1 column 6");
  EXPECT_EQ(error_of("[\"a\"", read_texts), "EOF while parsing a list at line 1 column 4");
}

// A small record with one field of each presence.
struct Sample {
  std::string name;
  // Defaulted field: it keeps 7 when its key is absent, which lets the tests tell the default
  // apart from a value that was read.
  std::uint32_t count = 7;
  std::optional<std::string> note;
};

// Reads a Sample in object or array form. The descriptor order (name, count, note) is also the
// element order of the array form. Required fields must appear, the Defaulted count keeps its
// initial value, and the Optional note reads null as nullopt.
ReadResult<Sample> read_sample(JsonCursor& c) {
  // Built once on the first call and shared by all later reads.
  static const std::vector<RecordField<Sample>> fields = {
      field("name", Presence::Required, &Sample::name, read_string),
      field("count", Presence::Defaulted, &Sample::count, read_u32),
      field("note", Presence::Optional, &Sample::note, optional_of(read_string)),
  };
  return read_record<Sample>(c, "Sample", fields);
}

TEST(RecordReader, ObjectForm) {
  // Keys are given in the reverse of descriptor order to show that matching goes by name.
  auto full = read_document(R"({"note": "n", "count": 3, "name": "a"})", read_sample);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->note, "n");

  // Absent defaulted and optional fields keep the values a fresh Sample starts with.
  auto minimal = read_document(R"({"name": "a"})", read_sample);
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->count, 7u);
  EXPECT_EQ(minimal->note, std::nullopt);

  auto null_note = read_document(R"({"name": "a", "note": null})", read_sample);
  ASSERT_TRUE(null_note);
  EXPECT_EQ(null_note->note, std::nullopt);

  // Keys are decoded before matching, and matched byte for byte.
  auto escaped = read_document(R"({"n\u0061me": "a", "Count": "ignored"})", read_sample);
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->name, "a");
  // `Count` differs from `count` only in case, so it is an unknown key and is skipped. Its string
  // value, which read_u32 would refuse, is never read, and count stays 7.
  EXPECT_EQ(escaped->count, 7u);
}

TEST(RecordReader, ObjectFormErrors) {
  struct Case {
    const char* text;
    const char* display;
  };
  // Missing fields are reported once the object closes, at the closing brace: column 12 for
  // `{"count": 1}`. A duplicate is reported just after the repeated key and any whitespace behind
  // it, before its colon and value: column 20 for `name`, 21 for the longer note row, and 22 past
  // two spaces. A non-object, non-array input is named against "struct Sample".
  const Case cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"count\": 1}", "missing field `name` at line 1 column 12"},
      {"{\"name\": \"a\", \"name\": \"b\"}", "duplicate field `name` at line 1 column 20"},
      {"{\"note\": null, \"note\": \"x\"}", "duplicate field `note` at line 1 column 21"},
      {"{\"name\": \"a\", \"name\"  : 1}", "duplicate field `name` at line 1 column 22"},
      {"{\"name\": \"a\",", "EOF while parsing a value at line 1 column 13"},
      {"{\"name\": 1}", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"\"s\"", "invalid type: string \"s\", expected struct Sample at line 1 column 3"},
      {"{\"name\": \"a\",}", "trailing comma at line 1 column 14"},
      {"{\"name\": \"a\" \"x\"}", "expected `,` or `}` at line 1 column 14"},
      {"{5: 1}", "key must be a string at line 1 column 2"},
      {"{\"name\" \"a\"}", "expected `:` at line 1 column 9"},
      {"{\"name\": \"a\"", "EOF while parsing an object at line 1 column 12"},
      {"{\"name\": \"a\"} x", "trailing characters at line 1 column 15"},
      // Unknown keys are skipped whatever they hold, but must still be valid JSON.
      {"{\"name\": \"a\", \"x\": [1, {\"y\": tru}]}", "expected ident at line 1 column 33"},
      {"{\"name\": \"a\",\n \"count\":\n -1\n}",
       "invalid value: integer `-1`, expected u32 at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_sample), c.display) << c.text;
}

TEST(RecordReader, RepeatedKeyPlacement) {
  // The placements differ only where the record closes right after the repeated key.
  auto read_after_close = [](JsonCursor& c) {
    static const std::vector<RecordField<Sample>> fields = {
        field("name", Presence::Required, &Sample::name, read_string),
    };
    // Same record rules as read_sample, but with DuplicatePlacement::AfterClose chosen instead of
    // the default placement.
    return read_record<Sample>(c, "Sample", fields, {}, DuplicatePlacement::AfterClose);
  };
  struct Case {
    const char* text;
    const char* after_key;
    const char* after_close;
  };
  // When a value follows the repeated key, both placements report column 20. When the object
  // closes right after the key, AfterClose reports one column later at the closing brace: 21, or
  // 23 past two spaces. The default still reports 20 or 22.
  const Case cases[] = {
      {R"({"name": "a", "name"})", "duplicate field `name` at line 1 column 20",
       "duplicate field `name` at line 1 column 21"},
      {R"({"name": "a", "name"  })", "duplicate field `name` at line 1 column 22",
       "duplicate field `name` at line 1 column 23"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20",
       "duplicate field `name` at line 1 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_sample), c.after_key) << c.text;
    EXPECT_EQ(error_of(c.text, read_after_close), c.after_close) << c.text;
  }
}

TEST(RecordReader, UnknownKeysAreSkippedAtAnyDepthWithinTheNestingLimit) {
  // Builds a record whose first unknown `x` holds depth nested empty arrays, then the real name,
  // then a second unknown `x`. That `x` holds a nested `name` of 5, which must be skipped rather
  // than read as the record's field. The repeated unknown key is not a duplicate error.
  auto skip = [](std::size_t depth) {
    std::string text = "{\"x\": ";
    text += std::string(depth, '[') + std::string(depth, ']');
    text += ", \"name\": \"a\", \"x\": {\"name\": 5}}";
    return text;
  };
  // The record itself is one level, so 127 arrays inside reach the limit of 128.
  auto ok = read_document(skip(127), read_sample);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->name, "a");
  // The text starts with six characters, `{"x": `, so the 128th bracket, the first past the limit,
  // sits at column 6 + 128 = 134. A far deeper input reports the same place.
  EXPECT_EQ(error_of(skip(128), read_sample), "recursion limit exceeded at line 1 column 134");
  EXPECT_EQ(error_of(skip(100000), read_sample), "recursion limit exceeded at line 1 column 134");
}

TEST(RecordReader, ArrayForm) {
  // The array form takes values by position in descriptor order: name, count, note.
  auto full = read_document(R"(["a", 3, "n"])", read_sample);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->note, "n");

  auto null_note = read_document(R"(["a", 3, null])", read_sample);
  ASSERT_TRUE(null_note);
  EXPECT_EQ(null_note->note, std::nullopt);

  struct Case {
    const char* text;
    const char* display;
  };
  // The reported length counts the fields filled when reading stopped, a defaulted count included.
  // So `["a"]` gives 2, and `[]` gives 0 because the required name is missing. A fourth element is
  // reported as trailing characters at its first byte, column 16.
  const Case cases[] = {
      // Only a defaulted value may be left off; the optional note must be written.
      {"[]", "invalid length 0, expected struct Sample with 3 elements at line 1 column 2"},
      {"[\"a\"]", "invalid length 2, expected struct Sample with 3 elements at line 1 column 5"},
      {"[\"a\", 1]", "invalid length 2, expected struct Sample with 3 elements at line 1 column 8"},
      {"[\"a\", 1, null, 4]", "trailing characters at line 1 column 16"},
      {"[\"a\", 1, null,]", "trailing comma at line 1 column 15"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"[\"a\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"[\"a\", 1", "EOF while parsing a list at line 1 column 7"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_sample), c.display) << c.text;
}

// A record of one required list, like an LLM reply holding only its list of texts.
struct Single {
  std::vector<std::string> items;
};

ReadResult<Single> read_single(JsonCursor& c) {
  static const std::vector<RecordField<Single>> fields = {
      field("items", Presence::Required, &Single::items, list_of(read_string)),
  };
  return read_record<Single>(c, "Single", fields);
}

TEST(RecordReader, OneFieldRecord) {
  EXPECT_EQ(read_document(R"({"items": ["a", "b"], "extra": 1})", read_single)->items,
            (std::vector<std::string>{"a", "b"}));
  // In array form the single field still needs its own element, so the list itself is wrapped in
  // an outer array.
  EXPECT_EQ(read_document(R"([["a"]])", read_single)->items, std::vector<std::string>{"a"});
  struct Case {
    const char* text;
    const char* display;
  };
  // The expected count reads "1 element" in the singular. A second element after the list is
  // trailing characters at its first byte, column 9.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {"{}", "missing field `items` at line 1 column 2"},
      {R"({"items": 5})", "invalid type: integer `5`, expected a sequence at line 1 column 11"},
      {R"({"items": [1]})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {R"([["a"], 2])", "trailing characters at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text, read_single), c.display) << c.text;
}

TEST(MemoryActionReader, ExactWordsAndTheUnitVariantObject) {
  struct Case {
    const char* text;
    MemoryAction action;
  };
  // Only the four exact upper-case words are accepted, either as a string or as an object with one
  // such key mapped to null. Whitespace around the tokens is allowed.
  const Case accepted[] = {
      {"\"ADD\"", MemoryAction::Add},           {"\"UPDATE\"", MemoryAction::Update},
      {"\"DELETE\"", MemoryAction::Delete},     {"\"NONE\"", MemoryAction::None},
      {"{\"NONE\": null}", MemoryAction::None}, {" { \"ADD\" : null } ", MemoryAction::Add},
  };
  for (const auto& c : accepted) {
    auto action = read_document(c.text, read_memory_action);
    ASSERT_TRUE(action) << c.text << ": " << action.error().display();
    EXPECT_EQ(*action, c.action) << c.text;
  }
}

TEST(MemoryActionReader, Rejections) {
  struct Case {
    const char* text;
    const char* display;
  };
  // Matching is byte-exact. Lower or mixed case and a leading space make an unknown variant,
  // reported after the word's closing quote. A number, boolean, null or array is "expected value"
  // at column 1. An object needs exactly one key with a null value: an empty object fails at its
  // brace, column 2, and a second entry fails where the first entry's null ends, column 12.
  const Case cases[] = {
      {"\"update\"",
       "unknown variant `update`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 "
       "column 8"},
      {"\"Update\"",
       "unknown variant `Update`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 "
       "column 8"},
      {"\" UPDATE\"",
       "unknown variant ` UPDATE`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 "
       "column 9"},
      {"\"MODIFY\"",
       "unknown variant `MODIFY`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 "
       "column 8"},
      {"{\"MODIFY\": null}",
       "unknown variant `MODIFY`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE` at line 1 "
       "column 9"},
      {"1", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {"[\"ADD\"]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"ADD\": 1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{\"ADD\": null, \"NONE\": null}", "expected value at line 1 column 12"},
      {"{5: null}", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"{", "EOF while parsing a value at line 1 column 1"},
      {"{\"ADD\": null", "EOF while parsing an object at line 1 column 12"},
      {"{\"ADD\" null}", "expected `:` at line 1 column 8"},
      {"\"ADD\" x", "trailing characters at line 1 column 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text, read_memory_action), c.display) << c.text;
  }
}

TEST(MemoryActionReader, TextFormReadsBack) {
  for (auto action :
       {MemoryAction::Add, MemoryAction::Update, MemoryAction::Delete, MemoryAction::None}) {
    // All four enumerators must round-trip through action_text, action_from_text, the string
    // reader and memory_action_from_json.
    const std::string word(action_text(action));
    EXPECT_EQ(action_from_text(word), action) << word;
    EXPECT_EQ(read_document("\"" + word + "\"", read_memory_action).value(), action) << word;
    EXPECT_EQ(memory_action_from_json(Json(word)).value(), action) << word;
  }
  EXPECT_EQ(action_text(MemoryAction::Add), "ADD");
  EXPECT_EQ(action_text(MemoryAction::Update), "UPDATE");
  EXPECT_EQ(action_text(MemoryAction::Delete), "DELETE");
  EXPECT_EQ(action_text(MemoryAction::None), "NONE");
  // action_from_text is case-sensitive like the JSON reader, so lower case gives nullopt.
  EXPECT_EQ(action_from_text("none"), std::nullopt);
}

TEST(MemoryActionReader, FromJsonValues) {
  EXPECT_EQ(memory_action_from_json(Json{{"DELETE", nullptr}}).value(), MemoryAction::Delete);
  struct Case {
    Json value;
    const char* message;
  };
  // memory_action_from_json applies the same rules to an already parsed Json. It returns only the
  // message, without a line or column.
  const Case cases[] = {
      {Json("add"), "unknown variant `add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`"},
      {Json{{"Add", nullptr}},
       "unknown variant `Add`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`"},
      {Json(3u), "expected value"},
      {Json(nullptr), "expected value"},
      {Json::array({"ADD"}), "expected value"},
      {Json::object(), "expected value"},
      {Json{{"ADD", nullptr}, {"NONE", nullptr}}, "expected value"},
      {Json{{"ADD", 1u}}, "invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    auto action = memory_action_from_json(c.value);
    ASSERT_FALSE(action) << c.value.dump();
    EXPECT_EQ(action.error(), c.message) << c.value.dump();
  }
}

}  // namespace
}  // namespace kolv::core
