/*
 * Translates a MemoryFilter into the text expression the Upstash query filter takes. The scope ids
 * become equalities on the top-level fields user_id, agent_id and run_id. Each metadata condition
 * becomes a comparison on "metadata.<key>". Values are written as literals by format_value, with
 * text single-quoted and escaped. A condition that cannot be expressed is dropped and restricts
 * nothing, instead of failing the query. The logical keys OR, AND and NOT recurse through
 * translate_element back into translate_metadata_condition.
 */
#include "upstash_filter.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace kolv::vector {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string format_number(const Json& number) {
  // Integers are printed exactly in their own kind; other numbers take to_chars' shortest
  // round-trip form.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, number.get<double>());
  std::string text(buf, end);
  // to_chars pads the exponent to two digits like printf ("1e-07"); the shortest form has none.
  if (const std::size_t e = text.find('e'); e != std::string::npos) {
    // Traced on "1e-07": e=1, digits=3, one zero is found before '7', and erasing it leaves
    // "1e-7". The loop always keeps at least one exponent digit.
    const std::size_t digits = e + 2;  // after the exponent's sign, which to_chars always writes
    std::size_t zeros = 0;
    while (digits + zeros + 1 < text.size() && text[digits + zeros] == '0') ++zeros;
    text.erase(digits, zeros);
  }
  // A double that prints like an integer keeps a fraction (5.0 prints as "5" and becomes "5.0");
  // "nan" and "inf" contain 'n' or 'i' and are left as they are.
  if (text.find_first_of(".e") == std::string::npos &&
      text.find_first_of("ni") == std::string::npos)
    text += ".0";
  return text;
}

bool valid_field_key(const std::string& key) {
  // Only letters, digits, '_' and '.' are allowed, so "a.b" stays a dotted path while "my key" or
  // "$x" drop their condition.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A glob piece that matches the text itself: wildcard characters become one-character
// classes, then the piece is escaped like any text literal.
std::string glob_piece(std::string_view text) {
  // For example "a*b" becomes "a[*]b" and "x'y" becomes "x\'y".
  std::string out;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The conditions of one element of a logical list, joined with " AND ".
std::optional<std::string> translate_element(const Json& element) {
  // A non-object element, or one whose conditions were all dropped, drops out of the list. An
  // element with some conditions dropped keeps the rest.
  if (!element.is_object()) return std::nullopt;
  std::vector<std::string> parts;
  for (auto it = element.begin(); it != element.end(); ++it)
    if (auto text = translate_metadata_condition(it.key(), it.value())) parts.push_back(*text);
  if (parts.empty()) return std::nullopt;
  return join(parts, " AND ");
}

std::optional<std::string> translate_operator(const std::string& path, const std::string& name,
                                              const Json& operand) {
  static constexpr std::pair<std::string_view, std::string_view> comparisons[] = {
      {"eq", " = "},   {"ne", " != "}, {"gt", " > "},
      {"gte", " >= "}, {"lt", " < "},  {"lte", " <= "}};
  for (const auto& [op, symbol] : comparisons) {
    if (name != op) continue;
    auto literal = format_value(operand);
    // An array or object operand drops this operator only, not its siblings.
    if (!literal) return std::nullopt;
    return path + std::string(symbol) + *literal;
  }
  if (name == "in" || name == "nin") {
    // A non-array operand, or any element that is not a scalar, drops the operator.
    if (!operand.is_array()) return std::nullopt;
    std::vector<std::string> literals;
    for (const Json& e : operand) {
      auto literal = format_value(e);
      if (!literal) return std::nullopt;
      literals.push_back(*literal);
    }
    // For example {"in": ["home", "x'y"]} on tag gives metadata.tag IN ('home', 'x\'y').
    return path + (name == "in" ? " IN (" : " NOT IN (") + join(literals, ", ") + ")";
  }
  if (name == "contains" || name == "icontains") {
    if (!operand.is_string()) return std::nullopt;
    // icontains produces the same case-sensitive GLOB as contains. The empty text gives '**',
    // which matches any text value.
    return path + " GLOB '*" + glob_piece(operand.get_ref<const std::string&>()) + "*'";
  }
  // Any other name, such as "$eq" or "city", drops the operator.
  return std::nullopt;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "'";
  append_escaped(out, text);
  out += '\'';
  return out;
}

std::optional<std::string> format_value(const Json& value) {
  if (value.is_string()) return quote_text(value.get_ref<const std::string&>());
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  if (value.is_number()) return format_number(value);
  // Reached only through operator operands and list elements; a bare null condition is dropped
  // instead.
  if (value.is_null()) return std::string("null");
  return std::nullopt;
}

std::optional<std::string> translate_metadata_condition(const std::string& key,
                                                        const Json& condition) {
  // OR and AND join their kept elements inside one pair of parentheses. NOT wraps each element, so
  // NOT [{a}, {b}] gives NOT (a) AND NOT (b). An empty list, or one whose elements were all
  // dropped, drops the whole key.
  if (key == "OR" || key == "AND" || key == "NOT") {
    if (!condition.is_array()) return std::nullopt;
    std::vector<std::string> kept;
    for (const Json& element : condition) {
      auto text = translate_element(element);
      if (!text) continue;
      kept.push_back(key == "NOT" ? "NOT (" + *text + ")" : *text);
    }
    if (kept.empty()) return std::nullopt;
    if (key == "NOT") return join(kept, " AND ");
    return "(" + join(kept, key == "OR" ? " OR " : " AND ") + ")";
  }
  if (!valid_field_key(key)) return std::nullopt;
  const std::string path = "metadata." + key;
  if (condition.is_string() || condition.is_boolean() || condition.is_number())
    return path + " = " + *format_value(condition);
  // A null or array condition restricts nothing.
  if (!condition.is_object()) return std::nullopt;
  std::vector<std::string> parts;
  for (auto it = condition.begin(); it != condition.end(); ++it)
    if (auto text = translate_operator(path, it.key(), it.value())) parts.push_back(*text);
  if (parts.empty()) return std::nullopt;
  // The operators of one field are joined: {"gte": 3, "lte": 3} gives metadata.score >= 3 AND
  // metadata.score <= 3.
  return join(parts, " AND ");
}

std::optional<std::string> upstash_filter_text(const MemoryFilter* filter) {
  if (filter == nullptr) return std::nullopt;
  std::vector<std::string> parts;
  // Scope ids are always quoted text compared with '='.
  if (filter->user_id) parts.push_back("user_id = " + quote_text(*filter->user_id));
  if (filter->agent_id) parts.push_back("agent_id = " + quote_text(*filter->agent_id));
  if (filter->run_id) parts.push_back("run_id = " + quote_text(*filter->run_id));
  // A metadata tree that is not an object is ignored.
  if (filter->metadata && filter->metadata->is_object()) {
    const Json& tree = *filter->metadata;
    for (auto it = tree.begin(); it != tree.end(); ++it)
      if (auto text = translate_metadata_condition(it.key(), it.value())) parts.push_back(*text);
  }
  // With nothing restricting, search() sends no "filter" key at all.
  if (parts.empty()) return std::nullopt;
  return join(parts, " AND ");
}

}  // namespace kolv::vector
