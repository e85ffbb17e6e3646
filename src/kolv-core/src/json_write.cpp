/*
 * Writes Json and single-precision floats as text. Non-finite floats become null. Finite floats
 * take the shortest decimal form from the detail helpers. json_from_f32 parses that text back, so
 * the stored double is the short decimal: if the text is 0.1, the result is 0.1 rather than the
 * float widened to binary.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "decimal.hpp"
#include "kolv/core/json.hpp"

namespace kolv::core {

std::string write_json(const Json& value) {
  // The dump is compact (indent -1) and does not escape non-ASCII. Invalid UTF-8 in strings is
  // replaced instead of causing an exception.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string write_f32(float value) {
  if (!std::isfinite(value)) return "null";
  return detail::shortest_layout(detail::shortest_decimal(value), detail::kFloatLayout);
}

std::string write_f32_array(std::span<const float> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += write_f32(values[i]);
  }
  out += ']';
  return out;
}

Json json_from_f32(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = write_f32(value);
  double d = 0.0;
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

}  // namespace kolv::core
