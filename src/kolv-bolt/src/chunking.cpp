/*
 * Frames outgoing Bolt messages as sized chunks and reassembles incoming ones. append_chunked
 * writes each chunk's two-byte big-endian size, then its bytes, and ends with 00 00. MessageReader
 * keeps received bytes and a read position; next() copies whole chunks into the message being
 * built until an empty chunk completes it.
 */
#include "chunking.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kolv::bolt {

void append_chunked(std::span<const std::uint8_t> message, Bytes& out) {
  std::size_t pos = 0;
  while (pos < message.size()) {
    // A two-byte size caps chunks at 65535 bytes: 70000 bytes become chunks of 65535 and 4465, and
    // an empty message becomes just the end marker.
    const std::size_t n = std::min<std::size_t>(0xFFFF, message.size() - pos);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), message.begin() + pos, message.begin() + pos + n);
    pos += n;
  }
  out.push_back(0);
  out.push_back(0);
}

void MessageReader::feed(std::span<const std::uint8_t> bytes) {
  // Drop what was consumed before growing, so the buffer stays near one read's size.
  if (pos_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<Bytes>, std::string> MessageReader::next() {
  while (buffer_.size() - pos_ >= 2) {
    const std::size_t n = (std::size_t{buffer_[pos_]} << 8) | buffer_[pos_ + 1];
    if (n == 0) {
      pos_ += 2;
      ++chunks_read_;
      if (message_.empty()) continue;  // keep-alive
      Bytes done;
      done.swap(message_);
      return std::optional<Bytes>(std::move(done));
    }
    // A chunk whose body has not all arrived stays buffered with pos_ unchanged, so a later feed
    // completes it.
    if (buffer_.size() - pos_ - 2 < n) break;
    // The limit counts the reassembled message, checked before the chunk is copied.
    if (message_.size() + n > max_message_)
      return std::unexpected(
          fmt::format("Bolt message larger than the limit of {} bytes", max_message_));
    message_.insert(message_.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + 2),
                    buffer_.begin() + static_cast<std::ptrdiff_t>(pos_ + 2 + n));
    pos_ += 2 + n;
    ++chunks_read_;
  }
  return std::optional<Bytes>();
}

}  // namespace kolv::bolt
