// The PackStream decoder and the Bolt response reader on any bytes: never a crash; what the
// decoder accepts encodes to bytes that decode to a value encoding the same way again.
#include "kolv/bolt/packstream.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "kolv/bolt/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)kolv::bolt::read_response(kolv::bolt::Bytes(input.begin(), input.end()));
  auto value = kolv::bolt::decode(input);
  if (!value) {
    FUZZ_CHECK(!value.error().empty());
    return 0;
  }
  // Bytes, not values, are compared: a NaN never equals itself.
  kolv::bolt::Bytes encoded;
  kolv::bolt::encode(*value, encoded);
  auto again = kolv::bolt::decode(encoded);
  FUZZ_CHECK(again.has_value());
  kolv::bolt::Bytes reencoded;
  kolv::bolt::encode(*again, reencoded);
  FUZZ_CHECK(reencoded == encoded);
  return 0;
}
