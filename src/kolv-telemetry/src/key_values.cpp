/*
 * Splits "key=value" lists on commas, trims both sides, drops entries without "=" or with an empty
 * key, then percent-decodes key and value.
 */
#include "kolv/telemetry/key_values.hpp"

#include <cctype>

#include "text.hpp"

namespace kolv::telemetry {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two more characters are needed, so a "%" in either of the last two positions is copied as it
    // is.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit(s[i + 1]);
      const int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte can result, e.g. "%2C" gives a comma, which splitting never sees because
        // decoding comes after it.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_key_values(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Trimming comes before decoding, so an encoded "%20" space survives at either end, and the
    // key is checked for emptiness before it is decoded.
    const std::string_view key = trim_space(item.substr(0, eq));
    if (key.empty()) continue;
    out.emplace_back(percent_decode(key), percent_decode(trim_space(item.substr(eq + 1))));
  }
  return out;
}

}  // namespace kolv::telemetry
