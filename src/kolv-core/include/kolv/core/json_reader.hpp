// JsonCursor and typed readers: records read straight from JSON text with exact error positions.
//
// A record is read from an object (keys matched byte for byte, unknown keys skipped at any depth,
// repeated keys refused) or from an array holding its values in declared order. Every error is a
// JsonError whose position is where the cursor stopped: a missing field or a short array just
// after the record's closing bracket, a repeated key just after that key, a mistyped scalar just
// after the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv/core/json.hpp"
#include "kolv/core/types.hpp"

namespace kolv::core {

template <class T>
using ReadResult = std::expected<T, JsonError>;

// A number as written: its kind is fixed by the text.
struct JsonNumber {
  enum class Kind { Unsigned, Negative, Double };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;  // Kind::Unsigned
  std::int64_t i = 0;   // Kind::Negative
  double d = 0.0;       // Kind::Double
};

class JsonCursor {
 public:
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Skips JSON white space and returns the next byte without taking it; -1 at the end.
  int peek();
  void advance(std::size_t n = 1) { pos_ += n; }
  std::size_t offset() const { return pos_; }
  std::size_t depth() const { return depth_; }

  // An error where the cursor stands.
  JsonError error(std::string message) const;
  // An error counting the next byte as read: the byte that could not be taken.
  JsonError error_at_next(std::string message);
  // "EOF while parsing ..." style errors at the end of the text.
  JsonError eof_error(std::string message);

  // Takes the opening bracket the cursor stands on and counts one level of nesting.
  ReadResult<void> enter();
  void leave() { --depth_; }

  // Lexical pieces; each expects the cursor on the first byte of its token.
  ReadResult<std::string> scan_string();
  ReadResult<JsonNumber> scan_number();
  // `word` is "true", "false" or "null".
  ReadResult<void> scan_literal(std::string_view word);
  // Takes ':' after an object key.
  ReadResult<void> expect_colon();

  // One step through the open array (`close` ']') or object ('}') the cursor is inside, right
  // after its opening bracket or after one of its items: either its closing bracket, taken
  // with its level (Close), or the start of the next item, past the comma between items (Item).
  // Refuses a missing comma, a trailing comma and the end of input.
  enum class After { Open, Item };
  enum class Next { Close, Item };
  ReadResult<Next> next_item(char close, After after);

  // Any value as a Json tree, or skipped; both walk the input without recursion.
  ReadResult<Json> read_value();
  ReadResult<void> skip_value();

  // "invalid type: <what was found>, expected <expected>": scalars are read whole; a map or a
  // sequence is named where it starts, its bracket not taken.
  JsonError invalid_type(std::string_view expected);

  // Only white space may follow the document.
  ReadResult<void> finish();

  // "integer `5`", "integer `-1`" or "floating point `1.5`", as type messages name numbers.
  static std::string describe_number(const JsonNumber& n);
  // What a type message names a value: null, boolean `true`, integer `5`, floating point `1.5`,
  // string "x", map, sequence.
  static std::string describe_value(const Json& value);

 private:
  ReadResult<void> walk(Json* out);
  // Reads an object member's key and colon (refusing a key `container` holds) or, in an array,
  // nothing; returns where the item's value goes (null when `container` is).
  ReadResult<Json*> begin_item(Json* container, bool is_object);
  // A string, literal or number, stored in `slot` unless it is null.
  ReadResult<void> scan_scalar(Json* slot);
  ReadResult<void> scan_unicode_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// --- Readers of one value; each leaves the cursor right after the value. ---

ReadResult<std::string> read_string(JsonCursor& c);
ReadResult<bool> read_bool(JsonCursor& c);
// Any JSON number, kept as the nearest 32-bit float.
ReadResult<float> read_f32(JsonCursor& c);
// Integers only, in range.
ReadResult<std::uint32_t> read_u32(JsonCursor& c);
ReadResult<std::size_t> read_usize(JsonCursor& c);
// Any JSON value.
ReadResult<Json> read_json(JsonCursor& c);
// One of the strings "ADD", "UPDATE", "DELETE", "NONE", or {"WORD": null}.
ReadResult<MemoryAction> read_memory_action(JsonCursor& c);

// null reads as absent; anything else goes to `read`.
template <class Read>
auto read_optional(JsonCursor& c, Read&& read)
    -> ReadResult<std::optional<typename std::invoke_result_t<Read&, JsonCursor&>::value_type>> {
  using Value = typename std::invoke_result_t<Read&, JsonCursor&>::value_type;
  if (c.peek() == 'n') {
    if (auto r = c.scan_literal("null"); !r) return std::unexpected(std::move(r.error()));
    return std::optional<Value>{};
  }
  auto value = read(c);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<Value>(std::move(*value));
}

// A reader of optional values built from a reader of values.
template <class Read>
auto optional_of(Read read) {
  return [read](JsonCursor& c) { return read_optional(c, read); };
}

// A JSON array whose elements are read by `read` ("expected a sequence" otherwise).
template <class Read>
auto read_list(JsonCursor& c, Read&& read)
    -> ReadResult<std::vector<typename std::invoke_result_t<Read&, JsonCursor&>::value_type>> {
  using Value = typename std::invoke_result_t<Read&, JsonCursor&>::value_type;
  if (c.peek() != '[') return std::unexpected(c.invalid_type("a sequence"));
  if (auto r = c.enter(); !r) return std::unexpected(std::move(r.error()));
  std::vector<Value> out;
  for (auto after = JsonCursor::After::Open;; after = JsonCursor::After::Item) {
    auto next = c.next_item(']', after);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == JsonCursor::Next::Close) return out;
    auto value = read(c);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

template <class Read>
auto list_of(Read read) {
  return [read](JsonCursor& c) { return read_list(c, read); };
}

// --- Records ---

// Where a repeated key is reported: just after the key (blanks passed), or where reading of the
// record stops, which is past its closing brace when that follows the key directly (the rule
// of the LLM reply readers, whose record errors are placed after the record's close).
enum class DuplicatePlacement { AfterKey, AfterClose };

// What an absent key means. In the array form only Defaulted values may be left off the end.
enum class Presence {
  Defaulted,  // keeps the record's default value
  Optional,   // stays absent (in the array form it must still be written, as null)
  Required,   // "missing field `{}`"
};

template <class T>
struct RecordField {
  std::string_view name;
  Presence presence;
  std::function<ReadResult<void>(JsonCursor&, T&)> read;
};

// A field stored in `member` and read by `read` (a callable JsonCursor& -> ReadResult<V>).
template <class T, class M, class Read>
RecordField<T> field(std::string_view name, Presence presence, M T::*member, Read read) {
  return {name, presence, [member, read](JsonCursor& c, T& out) -> ReadResult<void> {
            auto value = read(c);
            if (!value) return std::unexpected(std::move(value.error()));
            out.*member = std::move(*value);
            return {};
          }};
}

namespace detail {
ReadResult<void> read_record_fields(
    JsonCursor& c, std::string_view record_name, std::size_t field_count,
    const std::function<std::string_view(std::size_t)>& name_of,
    const std::function<Presence(std::size_t)>& presence_of,
    const std::function<ReadResult<void>(std::size_t, JsonCursor&)>& read_field,
    DuplicatePlacement duplicate_at);
}  // namespace detail

// Reads a record named `record_name` (messages say "struct <name>") from an object or an array.
// The record starts from its default value; keys are filled in as read.
template <class T>
ReadResult<T> read_record(JsonCursor& c, std::string_view record_name,
                          std::span<const RecordField<T>> fields, T initial = T{},
                          DuplicatePlacement duplicate_at = DuplicatePlacement::AfterKey) {
  T out = std::move(initial);
  auto done = detail::read_record_fields(
      c, record_name, fields.size(), [&](std::size_t i) { return fields[i].name; },
      [&](std::size_t i) { return fields[i].presence; },
      [&](std::size_t i, JsonCursor& cur) { return fields[i].read(cur, out); }, duplicate_at);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// Reads one whole document with `read`; only white space may follow it.
template <class Read>
auto read_document(std::string_view text, Read&& read) -> std::invoke_result_t<Read&, JsonCursor&> {
  JsonCursor c(text);
  auto value = read(c);
  if (!value) return value;
  if (auto end = c.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

}  // namespace kolv::core
