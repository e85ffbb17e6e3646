/*
 * Converts JSON text into a document and a JSON value into a MemoryAction. Parsing hands
 * read_document a reader that takes exactly one value from the cursor.
 */
#include "kolv/core/json.hpp"

#include "kolv/core/json_reader.hpp"

namespace kolv::core {

std::expected<Json, JsonError> parse_json(std::string_view text) {
  return read_document(text, [](JsonCursor& c) { return c.read_value(); });
}

// Accepts a bare word such as "ADD", or an object whose first key names the action and whose value
// is null, such as {"DELETE": null}.
std::expected<MemoryAction, std::string> memory_action_from_json(const Json& value) {
  auto variant = [](const std::string& word) -> std::expected<MemoryAction, std::string> {
    if (auto action = action_from_text(word)) return *action;
    return std::unexpected("unknown variant `" + word +
                           "`, expected one of `ADD`, `UPDATE`, `DELETE`, `NONE`");
  };
  if (value.is_string()) return variant(value.get_ref<const std::string&>());
  // Keys are sorted, so begin() is the smallest key, and the checks run in a fixed order: word,
  // then value, then size. {"ADD":1} fails as "invalid type: integer `1`, expected unit", while
  // {"ADD":null,"X":1} fails as "expected value".
  if (value.is_object() && !value.empty()) {
    auto action = variant(value.begin().key());
    if (!action) return action;
    if (!value.begin().value().is_null()) {
      return std::unexpected("invalid type: " + JsonCursor::describe_value(value.begin().value()) +
                             ", expected unit");
    }
    if (value.size() != 1) return std::unexpected("expected value");
    return action;
  }
  return std::unexpected("expected value");
}

}  // namespace kolv::core
