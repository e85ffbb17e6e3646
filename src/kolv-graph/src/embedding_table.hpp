// EmbeddingTable: the flat graph's entity embeddings laid out for brute-force cosine scans.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kolv::graph::detail {

// Vectors of one length share a slab, eight rows to a lane-interleaved block as the flat
// vector index keeps them, so one scan kernel serves both and gives the same sums bit for bit.
// Each row names the entity (its index in the entity list) that owns it.
class EmbeddingTable {
 public:
  static constexpr std::uint32_t kNoOwner = UINT32_MAX;

  struct Slot {
    std::uint32_t slab = 0;
    std::uint32_t row = 0;
  };

  EmbeddingTable();
  ~EmbeddingTable();
  EmbeddingTable(const EmbeddingTable&) = delete;
  EmbeddingTable& operator=(const EmbeddingTable&) = delete;

  // Stores `vector` for `owner`, in place of the row at `old` when one is given; returns where
  // it now lives.
  Slot put(std::optional<Slot> old, std::span<const float> vector, std::uint32_t owner);
  // After entities were removed: `new_index[old owner]` is the owner's new index, or kNoOwner
  // for a removed one, whose row is freed.
  void renumber(const std::vector<std::uint32_t>& new_index);
  void clear();

  std::vector<float> read(Slot slot) const;

  // (owner, cosine similarity) of each of `rows` whose similarity is at least `threshold`,
  // ordered by owner. Cosine of the stored vector a and the query b: the dot product over
  // their common prefix divided by the product of their whole norms, 0 when that product is
  // 0; NaN never passes. Only the blocks holding the given rows are read.
  std::vector<std::pair<std::uint32_t, float>> scan(std::span<const float> query, float threshold,
                                                    std::vector<Slot> rows) const;

 private:
  struct Slab;
  Slab& slab_for(std::size_t dim);
  void free_row(Slot slot);

  std::vector<std::unique_ptr<Slab>> slabs_;
};

}  // namespace kolv::graph::detail
