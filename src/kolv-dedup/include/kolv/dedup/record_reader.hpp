// RecordReader: the fixed records of an LLM reply read from JSON text, with the record rules
// of the reply readers ("missing field `id`", "invalid length 0, expected struct X with 1
// element", "duplicate field `id`") placed where the reader stood after the record's close.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

#include "kolv/core/json_reader.hpp"

namespace kolv::dedup {

using core::JsonError;
using core::ReadResult;

// One field of a record, in declaration order.
struct FieldSpec {
  std::string_view name;
  bool optional = false;  // may be left out of the object form (never of the array form)
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : cursor_(text) {}

  // The lexer, for the readers of single values (strings, optional strings, actions).
  core::JsonCursor& cursor() { return cursor_; }

  // A JSON array whose elements `element` reads one by one, in order.
  ReadResult<void> read_sequence(const std::function<ReadResult<void>()>& element);
  // A record written as an object (keys matched exactly, unknown keys skipped) or as an array
  // of its values in field order. `read_field(i)` reads the value of field i at the cursor.
  ReadResult<void> read_record(std::string_view struct_name, std::span<const FieldSpec> fields,
                               const std::function<ReadResult<void>(std::size_t)>& read_field);
  // Only white space may follow the top-level value.
  ReadResult<void> finish() { return cursor_.finish(); }

 private:
  // Record-level errors (missing, duplicate, length) carry no position until the reader has
  // passed the record's close.
  JsonError placed_after_close(JsonError error, char close);
  ReadResult<bool> next_element(bool& first);
  ReadResult<void> end_sequence();
  ReadResult<void> end_object();

  core::JsonCursor cursor_;
};

}  // namespace kolv::dedup
