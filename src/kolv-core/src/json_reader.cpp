/*
 * Typed readers over a JsonCursor. Each reader peeks at the next character to decide whether a
 * value of the wanted kind can start there; if not, it reports an invalid-type error without
 * consuming input, and otherwise it scans and converts. read_memory_action accepts either a bare
 * string or a one-key object whose value is null. detail::read_record_fields reads a record either
 * as an array of fields in declared order or as an object keyed by field name. Callbacks supply
 * each field's name, its presence rule and the code that reads it.
 */
#include "kolv/core/json_reader.hpp"

#include <fmt/format.h>

#include <limits>

namespace kolv::core {

namespace {

// This is the list of accepted words that every unknown-variant message quotes.
constexpr std::string_view kActionExpectation = "one of `ADD`, `UPDATE`, `DELETE`, `NONE`";

// '-' is let through the peek so that a negative integer gets a value error rather than a type
// error. For example, -3 read as u32 gives "invalid value: integer `-3`, expected u32".
template <class Unsigned>
ReadResult<Unsigned> read_unsigned(JsonCursor& c, std::string_view expected) {
  const int next = c.peek();
  if (next != '-' && !(next >= '0' && next <= '9'))
    return std::unexpected(c.invalid_type(expected));
  auto n = c.scan_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      // The check is against the target type's maximum. For u32, 4294967296 scans as Unsigned but
      // is refused here.
      if (n->u > std::numeric_limits<Unsigned>::max()) {
        return std::unexpected(
            c.error(fmt::format("invalid value: integer `{}`, expected {}", n->u, expected)));
      }
      return static_cast<Unsigned>(n->u);
    case JsonNumber::Kind::Negative:
      return std::unexpected(
          c.error(fmt::format("invalid value: integer `{}`, expected {}", n->i, expected)));
    // A number with a fraction or exponent leaves the switch and gets the invalid-type message
    // built from describe_number.
    case JsonNumber::Kind::Double:
      break;
  }
  return std::unexpected(c.error(
      fmt::format("invalid type: {}, expected {}", JsonCursor::describe_number(*n), expected)));
}

}  // namespace

ReadResult<std::string> read_string(JsonCursor& c) {
  // Only a quote can start a string, so anything else is a type error raised before scanning.
  if (c.peek() != '"') return std::unexpected(c.invalid_type("a string"));
  return c.scan_string();
}

ReadResult<bool> read_bool(JsonCursor& c) {
  const int next = c.peek();
  if (next != 't' && next != 'f') return std::unexpected(c.invalid_type("a boolean"));
  // The first letter picks the literal, and scan_literal must match the whole word, so input like
  // "tru" fails there.
  if (auto r = c.scan_literal(next == 't' ? "true" : "false"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return next == 't';
}

ReadResult<float> read_f32(JsonCursor& c) {
  const int next = c.peek();
  // Every number kind is accepted and converted to float, whether it was scanned as unsigned,
  // negative or double.
  if (next != '-' && !(next >= '0' && next <= '9')) return std::unexpected(c.invalid_type("f32"));
  auto n = c.scan_number();
  if (!n) return std::unexpected(std::move(n.error()));
  switch (n->kind) {
    case JsonNumber::Kind::Unsigned:
      return static_cast<float>(n->u);
    case JsonNumber::Kind::Negative:
      return static_cast<float>(n->i);
    case JsonNumber::Kind::Double:
      return static_cast<float>(n->d);
  }
  return 0.0f;
}

ReadResult<std::uint32_t> read_u32(JsonCursor& c) {
  return read_unsigned<std::uint32_t>(c, "u32");
}

ReadResult<std::size_t> read_usize(JsonCursor& c) {
  return read_unsigned<std::size_t>(c, "usize");
}

ReadResult<Json> read_json(JsonCursor& c) {
  return c.read_value();
}

ReadResult<MemoryAction> read_memory_action(JsonCursor& c) {
  // Both the bare-string form and the object form map the word through this one lambda, so an
  // unknown word gives the same message in either form.
  auto variant = [&c](const std::string& word) -> ReadResult<MemoryAction> {
    if (auto action = action_from_text(word)) return *action;
    return std::unexpected(
        c.error(fmt::format("unknown variant `{}`, expected {}", word, kActionExpectation)));
  };
  const int next = c.peek();
  if (next == '"') {
    auto word = c.scan_string();
    if (!word) return std::unexpected(std::move(word.error()));
    return variant(*word);
  }
  // A peek result of -1 means the input has ended.
  if (next == -1) return std::unexpected(c.eof_error("EOF while parsing a value"));
  if (next != '{') return std::unexpected(c.error_at_next("expected value"));

  // The general form of a unit variant: {"WORD": null}.
  if (auto r = c.enter(); !r) return std::unexpected(std::move(r.error()));
  if (c.peek() != '"') return std::unexpected(c.invalid_type("variant identifier"));
  auto word = c.scan_string();
  if (!word) return std::unexpected(std::move(word.error()));
  auto action = variant(*word);
  // An unknown word inside the object stops here, before the colon is read.
  if (!action) return action;
  if (auto r = c.expect_colon(); !r) return std::unexpected(std::move(r.error()));
  // The value of the single key must be null; any other first character is a type error naming
  // "unit".
  if (c.peek() != 'n') return std::unexpected(c.invalid_type("unit"));
  if (auto r = c.scan_literal("null"); !r) return std::unexpected(std::move(r.error()));
  // Exactly one key: anything but the closing brace is refused where the reader stands.
  const int close = c.peek();
  if (close == -1) return std::unexpected(c.eof_error("EOF while parsing an object"));
  // A comma or a second key after the null value is refused here, with the reader standing at that
  // character.
  if (close != '}') return std::unexpected(c.error("expected value"));
  // The closing brace is consumed first, and then leave balances the earlier enter.
  c.advance();
  c.leave();
  return action;
}

namespace detail {

// In the array form, elements map to fields by position. An array may end early only if every
// remaining field is Defaulted: a 3-field record with field 1 Required, read from a 1-element
// array, fails with "invalid length 1, expected struct NAME with 3 elements". In the object form,
// unknown keys are skipped, a repeated known key is refused, and Required fields that never
// appeared are reported once the object has closed.
ReadResult<void> read_record_fields(
    JsonCursor& c, std::string_view record_name, std::size_t field_count,
    const std::function<std::string_view(std::size_t)>& name_of,
    const std::function<Presence(std::size_t)>& presence_of,
    const std::function<ReadResult<void>(std::size_t, JsonCursor&)>& read_field,
    DuplicatePlacement duplicate_at) {
  using After = JsonCursor::After;
  using Next = JsonCursor::Next;
  const int open = c.peek();
  if (open == '[') {
    if (auto r = c.enter(); !r) return r;
    for (std::size_t i = 0; i < field_count; ++i) {
      // The first element follows the bracket directly; each later one must follow a comma.
      auto next = c.next_item(']', i == 0 ? After::Open : After::Item);
      if (!next) return std::unexpected(std::move(next.error()));
      if (*next == Next::Close) {
        for (std::size_t k = i; k < field_count; ++k) {
          if (presence_of(k) != Presence::Defaulted) {
            return std::unexpected(
                c.error(fmt::format("invalid length {}, expected struct {} with {} element{}", k,
                                    record_name, field_count, field_count == 1 ? "" : "s")));
          }
        }
        return {};
      }
      if (auto r = read_field(i, c); !r) return r;
    }
    // Only the closing bracket may follow the last field.
    const int next = c.peek();
    // After the last declared field, only a comma, the bracket or end of input may come next.
    if (next != ',' && next != ']' && next != -1) {
      return std::unexpected(c.error_at_next("trailing characters"));
    }
    auto close = c.next_item(']', After::Item);
    if (!close) return std::unexpected(std::move(close.error()));
    // Finding another element after all fields have been read means the array is too long.
    if (*close == Next::Item) return std::unexpected(c.error_at_next("trailing characters"));
    return {};
  }
  // Input that opens neither an array nor an object is a type error naming the record.
  if (open != '{') return std::unexpected(c.invalid_type(fmt::format("struct {}", record_name)));

  if (auto r = c.enter(); !r) return r;
  // seen records which fields have been read. It catches duplicates during the loop and missing
  // Required fields after it.
  std::vector<bool> seen(field_count, false);
  for (auto after = After::Open;; after = After::Item) {
    auto next = c.next_item('}', after);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == Next::Close) break;
    if (c.peek() != '"') return std::unexpected(c.error_at_next("key must be a string"));
    auto key = c.scan_string();
    if (!key) return std::unexpected(std::move(key.error()));
    // field_count is used as the marker for a key that names no field.
    std::size_t index = field_count;
    for (std::size_t i = 0; i < field_count; ++i) {
      if (name_of(i) == *key) {
        index = i;
        break;
      }
    }
    // The duplicate check runs before the colon, so the error points at the key rather than at its
    // value.
    if (index < field_count && seen[index]) {
      // The reader has also passed the blanks after the key.
      if (c.peek() == '}' && duplicate_at == DuplicatePlacement::AfterClose) c.advance();
      return std::unexpected(c.error(fmt::format("duplicate field `{}`", *key)));
    }
    if (auto r = c.expect_colon(); !r) return r;
    if (index == field_count) {
      // An unknown key's value is skipped whole, however deeply it nests, and is otherwise
      // ignored.
      if (auto r = c.skip_value(); !r) return r;
      continue;
    }
    seen[index] = true;
    if (auto r = read_field(index, c); !r) return r;
  }
  for (std::size_t i = 0; i < field_count; ++i) {
    // Fields are checked in declared order, so only the first missing Required field is named.
    if (!seen[i] && presence_of(i) == Presence::Required) {
      return std::unexpected(c.error(fmt::format("missing field `{}`", name_of(i))));
    }
  }
  return {};
}

}  // namespace detail

}  // namespace kolv::core
