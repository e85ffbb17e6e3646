// StoredPayload: a memory payload as the flat index keeps it, packed into one allocation
// (a tree of JSON nodes costs several times its text), with its "metadata" value kept as a
// tree so metadata conditions read it without unpacking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolv/core/types.hpp"

namespace kolv::vector::detail {

class StoredPayload {
 public:
  StoredPayload() = default;
  explicit StoredPayload(Json payload);

  // A copy of the payload as it was given: every value, number kind and key.
  Json materialize() const;
  // The payload's "metadata" value; null when the payload is not an object or has none.
  const Json& metadata() const { return metadata_; }

 private:
  // A tag byte per value; lengths, counts and integers as base-128 varints. The first byte
  // says whether an object payload had a "metadata" key, taken out into metadata_.
  std::unique_ptr<std::uint8_t[]> packed_;
  Json metadata_;
};

}  // namespace kolv::vector::detail
