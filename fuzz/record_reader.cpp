// The typed record readers on any bytes: a record holding one field of each reader kind (and
// a list of nested records), read from its object or array form. An error names a position
// inside the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "kolv/core/json_reader.hpp"

namespace {

using namespace kolv::core;

// A nested record, read from each element of Outer's "inner" list; name must be present and weight
// may be left out.
struct Inner {
  std::string name;
  std::optional<float> weight;
};

// Holds one field for each reader kind; the in-class initial values are what the Defaulted fields
// start from.
struct Outer {
  std::string text;
  bool flag = false;
  float ratio = 0.0f;
  std::uint32_t count = 0;
  std::size_t size = 0;
  std::optional<std::string> note;
  std::vector<std::uint32_t> numbers;
  Json extra;
  std::optional<MemoryAction> action;
  std::vector<Inner> inner;
};

// The field table is a function-local static, so it is built on the first call and shared by every
// later one, including the nested reads made through Outer's "inner" list.
ReadResult<Inner> read_inner(JsonCursor& c) {
  static const std::vector<RecordField<Inner>> fields = {
      field("name", Presence::Required, &Inner::name, read_string),
      field("weight", Presence::Optional, &Inner::weight, optional_of(read_f32)),
  };
  return read_record<Inner>(c, "Inner", fields);
}

// "inner" goes through list_of(read_inner), so a nested record's error comes out of the same
// read_document call.
ReadResult<Outer> read_outer(JsonCursor& c) {
  static const std::vector<RecordField<Outer>> fields = {
      field("text", Presence::Required, &Outer::text, read_string),
      field("flag", Presence::Defaulted, &Outer::flag, read_bool),
      field("ratio", Presence::Defaulted, &Outer::ratio, read_f32),
      field("count", Presence::Defaulted, &Outer::count, read_u32),
      field("size", Presence::Defaulted, &Outer::size, read_usize),
      field("note", Presence::Optional, &Outer::note, optional_of(read_string)),
      field("numbers", Presence::Defaulted, &Outer::numbers, list_of(read_u32)),
      field("extra", Presence::Defaulted, &Outer::extra, read_json),
      field("action", Presence::Optional, &Outer::action, optional_of(read_memory_action)),
      field("inner", Presence::Defaulted, &Outer::inner, list_of(read_inner)),
  };
  return read_record<Outer>(c, "Outer", fields);
}

// Counts newline characters plus one, so empty text counts as one line and "a\nb" as two; this is
// the upper bound for an error's line.
std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = read_document(text, read_outer);
  if (!record) {
    FUZZ_CHECK(!record.error().message.empty());
    // An error must point inside the text: a line from 1 to the line count, and a column no larger
    // than the input size.
    FUZZ_CHECK(record.error().line >= 1 && record.error().line <= line_count(text));
    FUZZ_CHECK(record.error().column <= size);
  }
  return 0;
}
