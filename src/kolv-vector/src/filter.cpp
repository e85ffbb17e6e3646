/*
 * Evaluates the JSON filter language that selects stored memory payloads. matches_filter first
 * compares the user, agent and run scope strings with the payload's top-level fields, then hands
 * the payload's "metadata" value to eval_filter_object. That function walks a condition object key
 * by key. AND, OR and NOT take arrays of sub-conditions, and any other key names a field of the
 * value, tested by plain equality or through an object of operators in operator_passes. Every key
 * must pass, and keys with malformed operands are skipped.
 */
#include "kolv/vector/filter.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kolv/core/json.hpp"

namespace kolv::vector {

namespace {

// Used as an absolute tolerance: 1 and 1.0 compare equal, while for large magnitudes only values
// that convert to the same double pass.
constexpr double kMachineEpsilon = 2.220446049250313e-16;

double number_as_double(const Json& number) {
  if (number.is_number_float()) return number.get<double>();
  // Unsigned values above 2^53 round in this conversion.
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  return static_cast<double>(number.get<std::int64_t>());
}

// A shared null returned by reference stands for any missing field, so lookups never copy.
const Json& null_json() {
  static const Json null;
  return null;
}

const Json& field_of(const Json& value, const std::string& key) {
  if (!value.is_object()) return null_json();
  auto it = value.find(key);
  return it == value.end() ? null_json() : *it;
}

// A NaN on either side is neither less, greater nor equal, so this yields nullopt and every order
// operator fails.
std::optional<int> compare_numbers(const Json& field, const Json& operand) {
  if (!field.is_number() || !operand.is_number()) return std::nullopt;
  const double a = number_as_double(field);
  const double b = number_as_double(operand);
  if (a < b) return -1;
  if (a > b) return 1;
  if (a == b) return 0;
  return std::nullopt;
}

bool operator_passes(const std::string& name, const Json& field, const Json& operand) {
  if (name == "eq") return values_equal(field, operand);
  if (name == "ne") return !values_equal(field, operand);
  if (name == "gt" || name == "gte" || name == "lt" || name == "lte") {
    const auto order = compare_numbers(field, operand);
    if (!order) return false;
    if (name == "gt") return *order > 0;
    if (name == "gte") return *order >= 0;
    if (name == "lt") return *order < 0;
    return *order <= 0;
  }
  if (name == "in" || name == "nin") {
    // A non-array operand holds no elements, so "in" fails and "nin" passes.
    if (!operand.is_array()) return name == "nin";
    bool found = false;
    for (const Json& element : operand) {
      if (values_equal(field, element)) {
        found = true;
        break;
      }
    }
    return name == "in" ? found : !found;
  }
  if (name == "contains" || name == "icontains") {
    if (!field.is_string() || !operand.is_string()) return false;
    const auto& text = field.get_ref<const std::string&>();
    const auto& part = operand.get_ref<const std::string&>();
    if (name == "contains") return text.find(part) != std::string::npos;
    // Both sides are lower-cased with full Unicode rules, so "Ärger" icontains "äR".
    return lower_text(text).find(lower_text(part)) != std::string::npos;
  }
  return true;  // unknown operators restrict nothing
}

bool scope_matches(const Json& payload, const char* key, const std::optional<std::string>& want) {
  if (!want) return true;
  if (!payload.is_object()) return false;
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() && it->get_ref<const std::string&>() == *want;
}

}  // namespace

bool values_equal(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Strict equality is tried first. Failing that, the double comparison also matches distinct
    // integers that convert to the same double, such as 2^53 and 2^53 + 1.
    if (core::json_strict_equal(a, b)) return true;
    return std::fabs(number_as_double(a) - number_as_double(b)) < kMachineEpsilon;
  }
  // Non-numbers of different types never match, so the string "1" differs from the number 1.
  if (a.type() != b.type()) return false;
  return core::json_strict_equal(a, b);
}

bool eval_filter_object(const Json& value, const Json& condition) {
  if (!condition.is_object()) return true;
  for (auto it = condition.begin(); it != condition.end(); ++it) {
    const std::string& key = it.key();
    const Json& c = it.value();
    if (key == "AND") {
      // A non-array AND, OR or NOT is ignored rather than failing the condition.
      if (!c.is_array()) continue;
      for (const Json& e : c)
        if (!eval_filter_object(value, e)) return false;
    } else if (key == "OR") {
      if (!c.is_array()) continue;
      bool any = false;
      for (const Json& e : c) {
        if (eval_filter_object(value, e)) {
          any = true;
          break;
        }
      }
      // An empty OR array has no passing member, so it fails the whole condition.
      if (!any) return false;
    } else if (key == "NOT") {
      if (!c.is_array()) continue;
      // NOT fails as soon as any listed condition holds; an empty array restricts nothing.
      for (const Json& e : c)
        if (eval_filter_object(value, e)) return false;
    } else {
      // A field missing from `value`, or a non-object `value`, reads as null. {"x": {"ne": 1}}
      // therefore passes when x is absent.
      const Json& field = field_of(value, key);
      if (!c.is_object()) {
        if (!values_equal(field, c)) return false;
        continue;
      }
      // Every operator in the object must pass, so {"gte": 1, "lt": 5} means 1 <= x < 5.
      for (auto op = c.begin(); op != c.end(); ++op)
        if (!operator_passes(op.key(), field, op.value())) return false;
    }
  }
  return true;
}

bool matches_metadata_condition(const Json& payload, const Json& condition) {
  return eval_filter_object(field_of(payload, "metadata"), condition);
}

bool matches_filter(const Json& payload, const MemoryFilter& filter) {
  // Scopes are checked before the costlier metadata walk, and a missing filter id checks nothing.
  if (!scope_matches(payload, "user_id", filter.user_id)) return false;
  if (!scope_matches(payload, "agent_id", filter.agent_id)) return false;
  if (!scope_matches(payload, "run_id", filter.run_id)) return false;
  if (!filter.metadata) return true;
  return matches_metadata_condition(payload, *filter.metadata);
}

std::string lower_text(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  // The root locale gives language-neutral lowering, without locale-specific rules such as Turkish
  // dotted and dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace kolv::vector
