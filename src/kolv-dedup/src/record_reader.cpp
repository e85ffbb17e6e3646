/*
 * Reads JSON arrays and fixed records, in object or array form, over one JsonCursor, with each
 * field's value read by a callback from the caller. read_sequence and read_record check the
 * opening bracket, enter the cursor, run a body that returns on the first error, always call
 * leave, and only then finish. On error, the body's error goes through placed_after_close; on
 * success, end_sequence or end_object consumes the close. next_element handles the separators for
 * both arrays and array-form records, so their comma, trailing-comma and EOF rules are the same.
 */
#include "kolv/dedup/record_reader.hpp"

#include <string>
#include <vector>

namespace kolv::dedup {

namespace {
ReadResult<void> failed(JsonError e) {
  return std::unexpected(std::move(e));
}
}  // namespace

// An error that already has a line is returned unchanged. A record-level error built from a
// message alone takes the cursor's position, after stepping over the close when that is the next
// character. So a missing field is reported past the `}`, while a duplicate key, which is followed
// by `:`, is reported just after that key.
JsonError RecordReader::placed_after_close(JsonError error, char close) {
  if (error.line != 0) return error;
  // A record-level error is reported where reading stops: past the close when it follows.
  if (cursor_.peek() == close) cursor_.advance();
  return cursor_.error(std::move(error.message));
}

// Returns true when an element follows and false at `]`, consuming the comma before every element
// but the first; for example `[1,]` fails with "trailing comma" and `[1 2` with "expected `,` or
// `]`".
ReadResult<bool> RecordReader::next_element(bool& first) {
  int c = cursor_.peek();
  if (c == -1) return std::unexpected(cursor_.eof_error("EOF while parsing a list"));
  if (c == ']') return false;
  if (c == ',' && !first) {
    cursor_.advance();
    c = cursor_.peek();
  } else if (first) {
    first = false;
  } else {
    return std::unexpected(cursor_.error_at_next("expected `,` or `]`"));
  }
  if (c == -1) return std::unexpected(cursor_.eof_error("EOF while parsing a value"));
  if (c == ']') return std::unexpected(cursor_.error_at_next("trailing comma"));
  return true;
}

ReadResult<void> RecordReader::end_sequence() {
  const int c = cursor_.peek();
  if (c == -1) return failed(cursor_.eof_error("EOF while parsing a list"));
  if (c == ']') {
    cursor_.advance();
    return {};
  }
  if (c == ',') {
    cursor_.advance();
    if (cursor_.peek() == ']') return failed(cursor_.error_at_next("trailing comma"));
  }
  return failed(cursor_.error_at_next("trailing characters"));
}

ReadResult<void> RecordReader::end_object() {
  const int c = cursor_.peek();
  if (c == -1) return failed(cursor_.eof_error("EOF while parsing an object"));
  if (c == '}') {
    cursor_.advance();
    return {};
  }
  if (c == ',') return failed(cursor_.error_at_next("trailing comma"));
  return failed(cursor_.error_at_next("trailing characters"));
}

// `element` must consume exactly one value per call; the loop ends only at `]`, which is left for
// end_sequence to consume.
ReadResult<void> RecordReader::read_sequence(const std::function<ReadResult<void>()>& element) {
  if (cursor_.peek() != '[') return failed(cursor_.invalid_type("a sequence"));
  if (auto r = cursor_.enter(); !r) return r;
  auto body = [&]() -> ReadResult<void> {
    bool first = true;
    while (true) {
      auto more = next_element(first);
      if (!more) return failed(std::move(more.error()));
      if (!*more) return {};
      if (auto r = element(); !r) return r;
    }
  }();
  cursor_.leave();
  if (!body) return failed(placed_after_close(std::move(body.error()), ']'));
  return end_sequence();
}

ReadResult<void> RecordReader::read_record(
    std::string_view struct_name, std::span<const FieldSpec> fields,
    const std::function<ReadResult<void>(std::size_t)>& read_field) {
  const int open = cursor_.peek();
  if (open != '[' && open != '{') {
    return failed(cursor_.invalid_type("struct " + std::string(struct_name)));
  }
  const bool array_form = open == '[';
  if (auto r = cursor_.enter(); !r) return r;
  ReadResult<void> body;
  if (array_form) {
    body = [&]() -> ReadResult<void> {
      bool first = true;
      // Exactly fields.size() elements are read, optional fields included: with 3 of 4 present,
      // next_element returns false at i = 3, giving "invalid length 3, expected struct X with 4
      // elements".
      for (std::size_t i = 0; i < fields.size(); ++i) {
        auto more = next_element(first);
        if (!more) return failed(std::move(more.error()));
        if (!*more) {
          const std::size_t n = fields.size();
          return failed(JsonError{"invalid length " + std::to_string(i) + ", expected struct " +
                                  std::string(struct_name) + " with " + std::to_string(n) +
                                  (n == 1 ? " element" : " elements")});
        }
        if (auto r = read_field(i); !r) return r;
      }
      return {};
    }();
  } else {
    body = [&]() -> ReadResult<void> {
      std::vector<bool> seen(fields.size(), false);
      for (bool first = true;; first = false) {
        int c = cursor_.peek();
        if (c == '}') break;
        if (!first) {
          if (c == -1) return failed(cursor_.eof_error("EOF while parsing an object"));
          if (c != ',') return failed(cursor_.error_at_next("expected `,` or `}`"));
          cursor_.advance();
          c = cursor_.peek();
          if (c == '}') return failed(cursor_.error_at_next("trailing comma"));
        }
        if (c == -1) return failed(cursor_.eof_error("EOF while parsing an object"));
        if (c != '"') return failed(cursor_.error_at_next("key must be a string"));
        auto key = cursor_.scan_string();
        if (!key) return failed(std::move(key.error()));
        std::size_t index = fields.size();
        // Keys are compared byte for byte; a key that matches no field leaves index at
        // fields.size(), and its value is skipped.
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (fields[i].name == *key) index = i;
        }
        // seen is set only after read_field succeeds, so a second occurrence of a key fails here
        // before its colon or value is read.
        if (index < fields.size() && seen[index]) {
          return failed(JsonError{"duplicate field `" + *key + "`"});
        }
        if (auto r = cursor_.expect_colon(); !r) return r;
        if (index == fields.size()) {
          if (auto r = cursor_.skip_value(); !r) return r;
          continue;
        }
        if (auto r = read_field(index); !r) return r;
        seen[index] = true;
      }
      // Required fields are checked only once `}` is reached, so unknown keys after a missing
      // field are still skipped first.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && !fields[i].optional) {
          return failed(JsonError{"missing field `" + std::string(fields[i].name) + "`"});
        }
      }
      return {};
    }();
  }
  cursor_.leave();
  if (!body) return failed(placed_after_close(std::move(body.error()), array_form ? ']' : '}'));
  return array_form ? end_sequence() : end_object();
}

}  // namespace kolv::dedup
