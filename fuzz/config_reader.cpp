// The configuration readers on any bytes: a document or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kolv/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto engine = kolv::config::read_engine_config(text); !engine)
    FUZZ_CHECK(!engine.error().message.empty());
  if (auto telemetry = kolv::config::read_telemetry_config(text); !telemetry)
    FUZZ_CHECK(!telemetry.error().message.empty());
  return 0;
}
