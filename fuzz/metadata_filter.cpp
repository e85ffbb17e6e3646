// The metadata filter and its Upstash translation on any JSON: the input is an array
// [payload, metadata conditions, user id]; both the local match and the filter expression
// must come out without a crash, and the expression, when there is one, is never empty.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kolv/core/json.hpp"
#include "kolv/vector/filter.hpp"
#include "upstash_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto input = kolv::core::parse_json(text);
  if (!input || !input->is_array() || input->size() < 2) return 0;
  const kolv::Json& payload = (*input)[0];
  kolv::MemoryFilter filter;
  filter.metadata = (*input)[1];
  if (input->size() > 2 && (*input)[2].is_string()) filter.user_id = (*input)[2].get<std::string>();

  (void)kolv::vector::matches_filter(payload, filter);
  if (auto expression = kolv::vector::upstash_filter_text(&filter))
    FUZZ_CHECK(!expression->empty());
  return 0;
}
