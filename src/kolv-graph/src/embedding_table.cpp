#include "embedding_table.hpp"

#include <algorithm>
#include <cmath>

#include "kolv/vector/distance.hpp"
#include "kolv/vector/parallel.hpp"

namespace kolv::graph::detail {

namespace {

using vector::kBlockLanes;
using vector::kMaxBlocks;

constexpr std::size_t kChunkRows = 256;
// Scans below this many floats run on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;
// Floats scanned by one unit of a parallel scan.
constexpr std::size_t kFloatsPerTask = std::size_t{1} << 18;

}  // namespace

struct EmbeddingTable::Slab {
  explicit Slab(std::size_t d) : dim(d) {}

  std::size_t dim;
  // Fixed chunks, so no large reallocation happens while the entity lock is held.
  std::vector<std::unique_ptr<float[]>> chunks;
  std::vector<float> norms;
  std::vector<std::uint32_t> owners;
  std::vector<std::uint32_t> free_rows;

  std::size_t size() const { return owners.size(); }
  float* block(std::size_t r) {
    return chunks[r / kChunkRows].get() + (r % kChunkRows) / kBlockLanes * kBlockLanes * dim;
  }
  const float* block(std::size_t r) const { return const_cast<Slab*>(this)->block(r); }

  void write(std::size_t r, std::span<const float> v) {
    float* b = block(r) + r % kBlockLanes;
    for (std::size_t i = 0; i < dim; ++i) b[i * kBlockLanes] = v[i];
    norms[r] = vector::ordered_norm(v);
  }

  std::size_t take_row() {
    if (!free_rows.empty()) {
      const std::size_t r = free_rows.back();
      free_rows.pop_back();
      return r;
    }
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

EmbeddingTable::Slab& EmbeddingTable::slab_for(std::size_t dim) {
  for (auto& s : slabs_) {
    if (s->dim == dim) return *s;
  }
  slabs_.push_back(std::make_unique<Slab>(dim));
  return *slabs_.back();
}

void EmbeddingTable::free_row(Slot slot) {
  Slab& s = *slabs_[slot.slab];
  s.owners[slot.row] = kNoOwner;
  s.free_rows.push_back(slot.row);
}

void EmbeddingTable::put(std::uint32_t owner, std::span<const float> vector) {
  if (owner >= slot_of_.size()) slot_of_.resize(owner + 1, Slot{kNoOwner, 0});
  Slot& slot = slot_of_[owner];
  if (slot.slab != kNoOwner) {
    if (slabs_[slot.slab]->dim == vector.size()) {
      slabs_[slot.slab]->write(slot.row, vector);
      return;
    }
    free_row(slot);
  }
  Slab& s = slab_for(vector.size());
  const std::size_t r = s.take_row();
  s.write(r, vector);
  s.owners[r] = owner;
  const auto index = static_cast<std::uint32_t>(
      std::find_if(slabs_.begin(), slabs_.end(), [&](const auto& p) { return p.get() == &s; }) -
      slabs_.begin());
  slot = Slot{index, static_cast<std::uint32_t>(r)};
}

void EmbeddingTable::renumber(const std::vector<std::uint32_t>& new_index) {
  std::vector<Slot> slot_of;
  for (std::uint32_t si = 0; si < slabs_.size(); ++si) {
    Slab& s = *slabs_[si];
    for (std::uint32_t r = 0; r < s.size(); ++r) {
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

void EmbeddingTable::clear() {
  slabs_.clear();
  slot_of_.clear();
}

std::vector<float> EmbeddingTable::read(std::uint32_t owner) const {
  const Slot slot = slot_of_[owner];
  const Slab& s = *slabs_[slot.slab];
  std::vector<float> out(s.dim);
  const float* b = s.block(slot.row) + slot.row % kBlockLanes;
  for (std::size_t i = 0; i < s.dim; ++i) out[i] = b[i * kBlockLanes];
  return out;
}

namespace {

// One block of eight rows and which of its lanes are asked for.
struct WantedBlock {
  std::uint32_t slab;
  std::uint32_t first_row;
  unsigned lanes;
};

}  // namespace

std::vector<std::pair<std::uint32_t, float>> EmbeddingTable::scan(
    std::span<const float> query, float threshold, std::span<const std::uint32_t> owners) const {
  using Kept = std::vector<std::pair<std::uint32_t, float>>;
  const float query_norm = vector::ordered_norm(query);

  std::vector<Slot> rows;
  rows.reserve(owners.size());
  for (const std::uint32_t owner : owners) {
    if (holds(owner)) rows.push_back(slot_of_[owner]);
  }
  auto slot_before = [](const Slot& a, const Slot& b) {
    return a.slab != b.slab ? a.slab < b.slab : a.row < b.row;
  };
  if (!std::is_sorted(rows.begin(), rows.end(), slot_before)) {
    std::sort(rows.begin(), rows.end(), slot_before);
  }
  std::vector<WantedBlock> wanted;
  std::size_t floats = 0;
  for (const Slot& s : rows) {
    const auto first = static_cast<std::uint32_t>(s.row / kBlockLanes * kBlockLanes);
    if (wanted.empty() || wanted.back().slab != s.slab || wanted.back().first_row != first) {
      wanted.push_back({s.slab, first, 0});
      floats += kBlockLanes * std::max<std::size_t>(slabs_[s.slab]->dim, 1);
    }
    wanted.back().lanes |= 1u << (s.row - first);
  }

  // Blocks [begin, end) of `wanted`, all of one slab.
  auto scan_blocks = [&](std::size_t begin, std::size_t end, Kept& kept) {
    const Slab& slab = *slabs_[wanted[begin].slab];
    const std::size_t n = std::min(query.size(), slab.dim);
    const float* blocks[kMaxBlocks];
    float sums[kMaxBlocks * kBlockLanes];
    for (std::size_t b0 = begin; b0 < end; b0 += kMaxBlocks) {
      const std::size_t count = std::min(kMaxBlocks, end - b0);
      for (std::size_t b = 0; b < count; ++b) blocks[b] = slab.block(wanted[b0 + b].first_row);
      vector::ordered_blocks(query.data(), blocks, count, n, false, sums);
      for (std::size_t b = 0; b < count; ++b) {
        const WantedBlock& w = wanted[b0 + b];
        for (std::size_t j = 0; j < kBlockLanes; ++j) {
          if (!(w.lanes & (1u << j))) continue;
          const std::size_t r = w.first_row + j;
          const float similarity =
              vector::cosine_from_parts(sums[b * kBlockLanes + j], query_norm, slab.norms[r]);
          // NaN compares false here.
          if (similarity >= threshold) kept.emplace_back(slab.owners[r], similarity);
        }
      }
    }
  };

  // Units of whole blocks within one slab, about kFloatsPerTask floats each, or one unit per
  // slab for a small scan.
  const std::size_t unit_floats = floats < kParallelFloats ? floats + 1 : kFloatsPerTask;
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::size_t in_unit = 0;
  for (std::size_t b = 0; b < wanted.size(); ++b) {
    const std::size_t block_floats =
        kBlockLanes * std::max<std::size_t>(slabs_[wanted[b].slab]->dim, 1);
    if (units.empty() || wanted[b].slab != wanted[units.back().first].slab ||
        in_unit + block_floats > unit_floats) {
      units.emplace_back(b, b);
      in_unit = 0;
    }
    units.back().second = b + 1;
    in_unit += block_floats;
  }

  Kept kept;
  if (units.size() <= 1 || floats < kParallelFloats) {
    for (const auto& [begin, end] : units) scan_blocks(begin, end, kept);
  } else {
    std::vector<Kept> partial(units.size());
    vector::parallel_for(units.size(), [&](std::size_t i) {
      scan_blocks(units[i].first, units[i].second, partial[i]);
    });
    for (auto& p : partial) kept.insert(kept.end(), p.begin(), p.end());
  }
  auto by_owner = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Rows mostly lie in their owners' order already.
  if (!std::is_sorted(kept.begin(), kept.end(), by_owner)) {
    std::sort(kept.begin(), kept.end(), by_owner);
  }
  return kept;
}

}  // namespace kolv::graph::detail
