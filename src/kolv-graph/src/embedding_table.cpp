/*
 * Stores entity embeddings by owner index in slabs, one per vector length, and answers batched
 * cosine-threshold scans over a chosen set of owners. put, renumber and clear keep two maps in
 * step: each row's owner and each owner's slot, with freed rows stacked for reuse. scan turns the
 * owners into sorted slots and groups those slots into blocks with a lane mask. It then plans the
 * blocks into units, parallel only for large scans, and runs each unit into its own buffer. Last,
 * it merges the buffers per query and sorts each query's hits by owner.
 */
#include "embedding_table.hpp"

#include <algorithm>
#include <cmath>

#include "kolv/vector/distance.hpp"
#include "kolv/vector/parallel.hpp"

namespace kolv::graph::detail {

namespace {

using vector::kBlockLanes;
using vector::kMaxBlocks;

// Rows per allocated chunk; it must stay a multiple of kBlockLanes so block() never places a block
// across two chunks.
constexpr std::size_t kChunkRows = 256;
// Scans below this many floats run on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;
// Floats scanned by one unit of a parallel scan.
constexpr std::size_t kFloatsPerTask = std::size_t{1} << 18;

}  // namespace

struct EmbeddingTable::Slab {
  explicit Slab(std::size_t d) : dim(d) {}

  // Length of every vector in this slab; one block spans kBlockLanes * dim floats.
  std::size_t dim;
  // Fixed chunks, so no large reallocation happens while the entity lock is held.
  std::vector<std::unique_ptr<float[]>> chunks;
  // Indexed by row, like owners; a freed row keeps its stale norm and floats until take_row hands
  // it out again.
  std::vector<float> norms;
  // Owner of each row, kNoOwner for a freed one; its size counts every row ever taken, freed ones
  // included.
  std::vector<std::uint32_t> owners;
  // Freed rows, reused last-in first-out before the slab grows.
  std::vector<std::uint32_t> free_rows;

  std::size_t size() const { return owners.size(); }
  float* block(std::size_t r) {
    // A row's block starts at its chunk plus the whole blocks before it in that chunk; e.g. with
    // eight lanes, dim 3 and r 13: chunk 0, offset 8 * 3 = 24, lane 5, so element i sits at 29 +
    // 8i.
    return chunks[r / kChunkRows].get() + (r % kChunkRows) / kBlockLanes * kBlockLanes * dim;
  }
  const float* block(std::size_t r) const { return const_cast<Slab*>(this)->block(r); }

  void write(std::size_t r, std::span<const float> v) {
    float* b = block(r) + r % kBlockLanes;
    // Element i lies kBlockLanes floats after element i - 1, interleaving the block's rows; v must
    // hold dim floats, which put ensures by choosing the slab by v.size().
    for (std::size_t i = 0; i < dim; ++i) b[i * kBlockLanes] = v[i];
    // The norm is kept per row so a scan computes only the dot product.
    norms[r] = vector::ordered_norm(v);
  }

  std::size_t take_row() {
    if (!free_rows.empty()) {
      const std::size_t r = free_rows.back();
      free_rows.pop_back();
      return r;
    }
    // A new row takes the next index; norms and owners grow with it, so all three stay indexed by
    // row.
    const std::size_t r = size();
    // Zeroed, so the unused lanes of a last block hold numbers too.
    if (r % kChunkRows == 0) chunks.push_back(std::make_unique<float[]>(kChunkRows * dim));
    norms.push_back(0.0f);
    owners.push_back(kNoOwner);
    return r;
  }
};

EmbeddingTable::EmbeddingTable() = default;

EmbeddingTable::~EmbeddingTable() = default;

std::uint32_t EmbeddingTable::slab_for(std::size_t dim) {
  for (std::uint32_t i = 0; i < slabs_.size(); ++i) {
    if (slabs_[i]->dim == dim) return i;
  }
  slabs_.push_back(std::make_unique<Slab>(dim));
  return static_cast<std::uint32_t>(slabs_.size() - 1);
}

void EmbeddingTable::free_row(Slot slot) {
  Slab& s = *slabs_[slot.slab];
  s.owners[slot.row] = kNoOwner;
  s.free_rows.push_back(slot.row);
}

void EmbeddingTable::put(std::uint32_t owner, std::span<const float> vector) {
  // New owners start with a slab of kNoOwner, which holds() reads as no vector.
  if (owner >= slot_of_.size()) slot_of_.resize(owner + 1, Slot{kNoOwner, 0});
  Slot& slot = slot_of_[owner];
  if (slot.slab != kNoOwner) {
    // Same length: the row is overwritten in place and the slot kept.
    if (slabs_[slot.slab]->dim == vector.size()) {
      slabs_[slot.slab]->write(slot.row, vector);
      return;
    }
    // A length change frees the old row and falls through to take a row in the slab of the new
    // length.
    free_row(slot);
  }
  const std::uint32_t index = slab_for(vector.size());
  Slab& s = *slabs_[index];
  const std::size_t r = s.take_row();
  s.write(r, vector);
  s.owners[r] = owner;
  slot = Slot{index, static_cast<std::uint32_t>(r)};
}

// slot_of_ is rebuilt from the rows' owners, so owners without a vector end up past its end.
// new_index must cover every owner that holds a row.
void EmbeddingTable::renumber(const std::vector<std::uint32_t>& new_index) {
  std::vector<Slot> slot_of;
  for (std::uint32_t si = 0; si < slabs_.size(); ++si) {
    Slab& s = *slabs_[si];
    for (std::uint32_t r = 0; r < s.size(); ++r) {
      // Rows already free stay free and are not pushed onto the free list twice.
      if (s.owners[r] == kNoOwner) continue;
      s.owners[r] = new_index[s.owners[r]];
      if (s.owners[r] == kNoOwner) {
        s.free_rows.push_back(r);
        continue;
      }
      if (s.owners[r] >= slot_of.size()) slot_of.resize(s.owners[r] + 1, Slot{kNoOwner, 0});
      slot_of[s.owners[r]] = Slot{si, r};
    }
  }
  slot_of_ = std::move(slot_of);
}

// Drops every slab with its rows and free list; the next put starts again at slab 0, row 0.
void EmbeddingTable::clear() {
  slabs_.clear();
  slot_of_.clear();
}

// Precondition: holds(owner). The floats are gathered out of the interleaved block one lane stride
// at a time.
std::vector<float> EmbeddingTable::read(std::uint32_t owner) const {
  const Slot slot = slot_of_[owner];
  const Slab& s = *slabs_[slot.slab];
  std::vector<float> out(s.dim);
  const float* b = s.block(slot.row) + slot.row % kBlockLanes;
  for (std::size_t i = 0; i < s.dim; ++i) out[i] = b[i * kBlockLanes];
  return out;
}

// One block of eight rows and which of its lanes are asked for.
struct EmbeddingTable::WantedBlock {
  std::uint32_t slab;
  std::uint32_t first_row;
  unsigned lanes;
};

// Blocks [begin, end) of the wanted list, all of one slab, against queries [first, last).
struct EmbeddingTable::ScanUnit {
  std::size_t begin, end;
  std::size_t first, last;
};

// One kept row of one query.
struct EmbeddingTable::Found {
  std::uint32_t query;
  std::uint32_t owner;
  float similarity;
};

std::vector<EmbeddingTable::Hits> EmbeddingTable::scan(
    std::span<const std::span<const float>> queries, float threshold,
    std::span<const std::uint32_t> owners) const {
  std::vector<Hits> out(queries.size());
  if (queries.empty()) return out;
  std::vector<float> query_norms;
  query_norms.reserve(queries.size());
  // Each query's norm is computed once and shared by every block it is scored against.
  for (const auto& q : queries) query_norms.push_back(vector::ordered_norm(q));

  const std::vector<WantedBlock> wanted = wanted_blocks(sorted_rows(owners));
  std::size_t floats = 0;
  for (const WantedBlock& w : wanted) floats += block_floats(w.slab);
  // The work is block floats times queries; e.g. with eight lanes, 16 blocks of dim 1024 are
  // 131072 floats, and 16 queries make 2^21, the smallest scan that goes parallel.
  const bool parallel = floats * queries.size() >= kParallelFloats;
  const std::vector<ScanUnit> units = plan_units(wanted, queries.size(), parallel);

  // One buffer per unit, so units running at once never write to the same vector.
  std::vector<std::vector<Found>> partial(units.size());
  auto scan_one = [&](std::size_t i) {
    scan_unit(units[i], wanted, queries, query_norms, threshold, partial[i]);
  };
  if (parallel && units.size() > 1) {
    vector::parallel_for(units.size(), scan_one);
  } else {
    for (std::size_t i = 0; i < units.size(); ++i) scan_one(i);
  }
  // Units come in block order, so each query's hits arrive in row order.
  for (const auto& p : partial) {
    for (const Found& f : p) out[f.query].emplace_back(f.owner, f.similarity);
  }
  auto by_owner = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (Hits& hits : out) {
    // Rows mostly lie in their owners' order already.
    if (!std::is_sorted(hits.begin(), hits.end(), by_owner)) {
      std::sort(hits.begin(), hits.end(), by_owner);
    }
  }
  return out;
}

std::vector<EmbeddingTable::Slot> EmbeddingTable::sorted_rows(
    std::span<const std::uint32_t> owners) const {
  std::vector<Slot> rows;
  rows.reserve(owners.size());
  for (const std::uint32_t owner : owners) {
    // Owners without a vector are skipped; a repeated owner gives a repeated slot, which
    // wanted_blocks folds into one lane bit, so no owner is reported twice for a query.
    if (holds(owner)) rows.push_back(slot_of_[owner]);
  }
  auto slot_before = [](const Slot& a, const Slot& b) {
    return a.slab != b.slab ? a.slab < b.slab : a.row < b.row;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), slot_before)) {
    std::sort(rows.begin(), rows.end(), slot_before);
  }
  return rows;
}

std::size_t EmbeddingTable::block_floats(std::uint32_t slab) const {
  // A slab of empty vectors still counts kBlockLanes floats, so its blocks add to the parallel
  // threshold and to run sizes.
  return kBlockLanes * std::max<std::size_t>(slabs_[slab]->dim, 1);
}

std::vector<EmbeddingTable::WantedBlock> EmbeddingTable::wanted_blocks(std::span<const Slot> rows) {
  std::vector<WantedBlock> wanted;
  for (const Slot& s : rows) {
    const auto first = static_cast<std::uint32_t>(s.row / kBlockLanes * kBlockLanes);
    // Sorting puts a block's rows next to each other, so only the last entry needs checking; e.g.
    // rows 9, 10 and 17 of one slab give blocks (8, lanes 0b110) and (16, lanes 0b1).
    if (wanted.empty() || wanted.back().slab != s.slab || wanted.back().first_row != first) {
      wanted.push_back({s.slab, first, 0});
    }
    wanted.back().lanes |= 1u << (s.row - first);
  }
  return wanted;
}

// A small scan is one unit per slab. A large one is split into units of about kFloatsPerTask
// multiply-adds: runs of whole blocks within one slab, kMaxBlocks of them at least so the kernel
// keeps several in flight, each run against as many queries as fill it.
std::vector<EmbeddingTable::ScanUnit> EmbeddingTable::plan_units(
    std::span<const WantedBlock> wanted, std::size_t queries, bool parallel) const {
  // Sequential scans use SIZE_MAX, so their runs break only where the slab changes.
  const std::size_t run_floats =
      parallel ? std::max<std::size_t>(kFloatsPerTask / queries, 1) : SIZE_MAX;
  std::vector<ScanUnit> units;
  auto close_run = [&](std::size_t begin, std::size_t end, std::size_t in_run) {
    const std::size_t per_unit =
        parallel ? std::max<std::size_t>(kFloatsPerTask / in_run, 1) : queries;
    for (std::size_t q = 0; q < queries; q += per_unit) {
      units.push_back({begin, end, q, std::min(queries, q + per_unit)});
    }
  };
  std::size_t run_begin = 0, in_run = 0;
  for (std::size_t b = 0; b < wanted.size(); ++b) {
    const std::uint32_t slab = wanted[b].slab;
    const std::size_t run_blocks = b - run_begin;
    // A run never crosses slabs, since scan_unit reads all its blocks from one slab; within a slab
    // a run closes only when it is full and already has kMaxBlocks blocks.
    if (b != run_begin &&
        (slab != wanted[run_begin].slab ||
         (in_run + block_floats(slab) > run_floats && run_blocks >= kMaxBlocks))) {
      close_run(run_begin, b, in_run);
      run_begin = b;
      in_run = 0;
    }
    in_run += block_floats(slab);
  }
  // The last run is still open after the loop; an empty wanted list makes no units.
  if (!wanted.empty()) close_run(run_begin, wanted.size(), in_run);
  return units;
}

// Up to kMaxBlocks blocks at a time go through the kernel once per query while they stay in
// cache; NaN compares false at the threshold.
void EmbeddingTable::scan_unit(const ScanUnit& u, std::span<const WantedBlock> wanted,
                               std::span<const std::span<const float>> queries,
                               std::span<const float> query_norms, float threshold,
                               std::vector<Found>& found) const {
  const Slab& slab = *slabs_[wanted[u.begin].slab];
  const float* blocks[kMaxBlocks];
  float sums[kMaxBlocks * kBlockLanes];
  for (std::size_t b0 = u.begin; b0 < u.end; b0 += kMaxBlocks) {
    const std::size_t count = std::min(kMaxBlocks, u.end - b0);
    for (std::size_t b = 0; b < count; ++b) blocks[b] = slab.block(wanted[b0 + b].first_row);
    for (std::size_t q = u.first; q < u.last; ++q) {
      const std::span<const float> query = queries[q];
      // Dot products run over the common prefix of the query and the stored length; block b's lane
      // j lands in sums[b * kBlockLanes + j].
      vector::ordered_blocks(query.data(), blocks, count, std::min(query.size(), slab.dim), false,
                             sums);
      for (std::size_t b = 0; b < count; ++b) {
        const WantedBlock& w = wanted[b0 + b];
        for (std::size_t j = 0; j < kBlockLanes; ++j) {
          // Lanes nobody asked for are summed by the kernel but never reported.
          if (!(w.lanes & (1u << j))) continue;
          const std::size_t r = w.first_row + j;
          const float similarity =
              vector::cosine_from_parts(sums[b * kBlockLanes + j], query_norms[q], slab.norms[r]);
          if (similarity >= threshold) {
            found.push_back({static_cast<std::uint32_t>(q), slab.owners[r], similarity});
          }
        }
      }
    }
  }
}

}  // namespace kolv::graph::detail
