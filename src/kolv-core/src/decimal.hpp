// Shortest round-trip decimal digits of a float or double, and their plain layout.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace kolv::core::detail {

// value = (negative ? -1 : 1) * 0.d1d2d3... * 10^(exponent + 1), digits without leading zeros.
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Finite values only.
template <class Float>
Decimal shortest_decimal(Float value) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  Decimal d;
  d.negative = sci.front() == '-';
  for (char c : sci.substr(d.negative ? 1 : 0, e_pos - (d.negative ? 1 : 0))) {
    if (c != '.') d.digits += c;
  }
  const std::size_t exp_start = e_pos + (sci[e_pos + 1] == '+' ? 2 : 1);
  std::from_chars(sci.data() + exp_start, sci.data() + sci.size(), d.exponent);
  return d;
}

// Without an exponent, always with a fraction: 1.0, 0.001, 100000000000000000000.0.
inline std::string plain_layout(const Decimal& d) {
  std::string out = d.negative ? "-" : "";
  const auto point = static_cast<std::size_t>(d.exponent >= 0 ? d.exponent + 1 : 0);
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (point >= d.digits.size()) {
    out += d.digits;
    out.append(point - d.digits.size(), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, point);
    out += '.';
    out += d.digits.substr(point);
  }
  return out;
}

// Where the plain layout gives way to an exponent. With the decimal point's place counted from
// the first significant digit (1 for 1.5, 0 for 0.15, -2 for 0.00015), a value is written plain
// while min_point < place <= max_point.
struct Layout {
  int min_point;
  int max_point;
};
inline constexpr Layout kFloatLayout{-6, 13};
inline constexpr Layout kDoubleLayout{-5, 16};

// Plain (0.001, 12.5, 100.0) for ordinary magnitudes, else d.ddde<exp> without "+" or leading
// zeros (1e20, 1.5e-7).
inline std::string shortest_layout(const Decimal& d, Layout layout) {
  const int point = d.exponent + 1;
  if (point > layout.min_point && point <= layout.max_point) return plain_layout(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.substr(0, 1);
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
  return out;
}

}  // namespace kolv::core::detail
