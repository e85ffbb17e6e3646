// The strict JSON reader on any bytes: it never crashes, and what it accepts is written in a
// form that reads back to the same value, number kinds included.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kolv/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kolv::core::parse_json(text);
  if (!value) {
    FUZZ_CHECK(!value.error().display().empty());
    return 0;
  }
  const std::string written = kolv::core::write_json(*value);
  auto again = kolv::core::parse_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kolv::core::json_strict_equal(*value, *again));
  FUZZ_CHECK(kolv::core::write_json(*again) == written);
  return 0;
}
