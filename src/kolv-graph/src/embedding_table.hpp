// EmbeddingTable: the flat graph's entity embeddings laid out for brute-force cosine scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kolv::graph::detail {

// Vectors of one length share a slab, eight rows to a lane-interleaved block as the flat
// vector index keeps them, so one scan kernel serves both and gives the same sums bit for bit.
// Each row names the entity (its index in the entity list) that owns it, and each owner its
// row, kept side by side so a scan reads the rows of its owners without touching the entities.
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

  // Stores `vector` for `owner`, in place of the one it holds.
  void put(std::uint32_t owner, std::span<const float> vector);
  // After entities were removed: `new_index[old owner]` is the owner's new index, or kNoOwner
  // for a removed one, whose row is freed.
  void renumber(const std::vector<std::uint32_t>& new_index);
  void clear();

  bool holds(std::uint32_t owner) const {
    return owner < slot_of_.size() && slot_of_[owner].slab != kNoOwner;
  }
  std::vector<float> read(std::uint32_t owner) const;

  // (owner, cosine similarity) pairs, ordered by owner.
  using Hits = std::vector<std::pair<std::uint32_t, float>>;

  // For each query, the (owner, cosine similarity) of each of `owners` that holds a vector
  // whose similarity is at least `threshold`. Cosine of the stored vector a and the query b:
  // the dot product over their common prefix divided by the product of their whole norms, 0
  // when that product is 0; NaN never passes. Only the blocks holding the given rows are read,
  // each once for all the queries, which are scored against it while it is in cache; a query's
  // hits do not depend on the others it is scanned with.
  std::vector<Hits> scan(std::span<const std::span<const float>> queries, float threshold,
                         std::span<const std::uint32_t> owners) const;

 private:
  struct Slab;
  struct WantedBlock;
  struct ScanUnit;
  struct Found;

  // The steps of scan: the slots of the owners that hold a vector, in slot order; the blocks
  // they lie in; those blocks split into units of work; and one unit scanned.
  std::vector<Slot> sorted_rows(std::span<const std::uint32_t> owners) const;
  static std::vector<WantedBlock> wanted_blocks(std::span<const Slot> rows);
  // Floats a block of the slab holds, counted as one lane at least.
  std::size_t block_floats(std::uint32_t slab) const;
  std::vector<ScanUnit> plan_units(std::span<const WantedBlock> wanted, std::size_t queries,
                                   bool parallel) const;
  void scan_unit(const ScanUnit& unit, std::span<const WantedBlock> wanted,
                 std::span<const std::span<const float>> queries,
                 std::span<const float> query_norms, float threshold,
                 std::vector<Found>& found) const;

  // The index of the slab of `dim`-long vectors, made when there is none.
  std::uint32_t slab_for(std::size_t dim);
  void free_row(Slot slot);

  std::vector<std::unique_ptr<Slab>> slabs_;
  // By owner; a slab of kNoOwner where the owner holds no vector.
  std::vector<Slot> slot_of_;
};

}  // namespace kolv::graph::detail
