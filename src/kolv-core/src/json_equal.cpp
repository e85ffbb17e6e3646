/*
 * Compares two Json trees by kind as well as value. An integer never equals a float, so 1 and 1.0
 * differ. Unsigned and signed integers are compared by numeric value. Arrays are compared element
 * by element in order, and objects key by key in iteration order, each by recursing into
 * json_strict_equal.
 */
#include "kolv/core/json.hpp"

namespace kolv::core {

namespace {

bool is_integer(const Json& v) {
  return v.is_number_unsigned() || v.is_number_integer();
}

// Integers of the two sign kinds compare by value; a signed kind only holds a non-negative value
// when the Json was built in code, never when it was read from text.
bool integers_equal(const Json& a, const Json& b) {
  const bool a_unsigned = a.is_number_unsigned();
  const bool b_unsigned = b.is_number_unsigned();
  if (a_unsigned && b_unsigned) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (!a_unsigned && !b_unsigned) return a.get<std::int64_t>() == b.get<std::int64_t>();
  const Json& u = a_unsigned ? a : b;
  const Json& s = a_unsigned ? b : a;
  const auto sv = s.get<std::int64_t>();
  // The sign test comes first because casting -1 to uint64 gives 18446744073709551615, which would
  // otherwise match that unsigned value.
  return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

}  // namespace

bool json_strict_equal(const Json& a, const Json& b) {
  // If either side is an integer, both must be, so an integer against a float, string or null is
  // false before any type switch.
  if (is_integer(a) || is_integer(b)) return is_integer(a) && is_integer(b) && integers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::boolean:
      return a.get<bool>() == b.get<bool>();
    case Json::value_t::number_float:
      return a.get<double>() == b.get<double>();
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_strict_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      // Both iterators advance together, which is valid because the sizes are equal. Objects
      // holding the same keys in a different iteration order compare unequal here.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia.key() != ib.key() || !json_strict_equal(ia.value(), ib.value())) return false;
      }
      return true;
    }
    case Json::value_t::binary:
      return a == b;
    default:
      return a == b;
  }
}

}  // namespace kolv::core
