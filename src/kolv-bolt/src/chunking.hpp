// Bolt's chunked framing: messages split into sized chunks, each message ended by 00 00.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kolv/bolt/packstream.hpp"

namespace kolv::bolt {

// Appends `message` to `out` as chunks of at most 65535 bytes and the end marker.
void append_chunked(std::span<const std::uint8_t> message, Bytes& out);

// Reassembles messages from bytes as they arrive, in any split. Empty chunks between
// messages are the server's keep-alives and are skipped.
class MessageReader {
 public:
  explicit MessageReader(std::size_t max_message = std::size_t{64} << 20)
      : max_message_(max_message) {}

  void feed(std::span<const std::uint8_t> bytes);
  // The next whole message, nothing when more bytes are needed, or an error when a message
  // outgrows the limit.
  std::expected<std::optional<Bytes>, std::string> next();
  // True when bytes of an unfinished chunk or message are held.
  bool partial() const { return pos_ < buffer_.size() || !message_.empty(); }
  // Once next() wants more bytes: true when part of a chunk (of its size or of its body) is
  // held, false between chunks.
  bool inside_chunk() const { return pos_ < buffer_.size(); }
  // Chunks taken whole so far, keep-alives included: tells one unfinished chunk from the
  // next.
  std::uint64_t chunks_read() const { return chunks_read_; }

 private:
  std::size_t max_message_;
  Bytes buffer_;
  std::size_t pos_ = 0;
  Bytes message_;
  std::uint64_t chunks_read_ = 0;
};

}  // namespace kolv::bolt
