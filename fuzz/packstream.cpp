// The PackStream decoder and the message reader on any bytes, as a server could send them.
// What decodes re-encodes to a form that decodes to the same encoding; the bytes read as a
// stream of chunked messages give each message to the response reader without a crash.
#include "kolv/bolt/packstream.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

#include "chunking.hpp"
#include "fuzz_check.hpp"
#include "messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kolv::bolt;
  const std::span<const std::uint8_t> input(data, size);
  if (auto value = decode(input)) {
    Bytes once;
    FUZZ_CHECK(encode(*value, once).has_value());  // what decodes fits the format
    FUZZ_CHECK(once.size() <= size);  // never longer than the shortest form the input had
    auto again = decode(once);
    FUZZ_CHECK(again.has_value());
    Bytes twice;
    FUZZ_CHECK(encode(*again, twice).has_value());
    FUZZ_CHECK(twice == once);
  } else {
    FUZZ_CHECK(!value.error().empty());
  }

  MessageReader reader(1 << 16);
  const std::size_t half = size / 2;
  for (auto part : {input.first(half), input.subspan(half)}) {
    reader.feed(part);
    for (;;) {
      auto message = reader.next();
      if (!message || !*message) break;
      auto response = read_response(**message);
      if (!response) FUZZ_CHECK(!response.error().message.empty());
    }
  }
  return 0;
}
