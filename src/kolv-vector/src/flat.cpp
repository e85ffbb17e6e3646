#include "kolv/vector/flat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "kolv/vector/filter.hpp"
#include "kolv/vector/parallel.hpp"
#include "poison_lock.hpp"

namespace kolv::vector {

namespace {

constexpr std::size_t kChunkRows = 256;
// Scans below this many floats run on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{1} << 21;
// Floats scanned by one unit of a parallel scan.
constexpr std::size_t kFloatsPerTask = std::size_t{1} << 18;

KolvError poisoned_error() {
  return KolvError::vector_store("poisoned lock: another task failed inside");
}

// The three scope ids of a payload, interned: 0 when the key is missing or not a string.
struct ScopeIds {
  std::uint32_t user = 0;
  std::uint32_t agent = 0;
  std::uint32_t run = 0;
};

// Scope id texts shared by all entries holding them, so a scope filter compares integers
// instead of walking each payload.
class ScopeInterner {
 public:
  std::uint32_t acquire(const std::string& text) {
    auto [it, inserted] = ids_.try_emplace(text);
    if (inserted) {
      std::uint32_t id;
      if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
        texts_[id] = &it->first;
      } else {
        id = static_cast<std::uint32_t>(texts_.size());
        texts_.push_back(&it->first);
      }
      it->second.id = id;
    }
    ++it->second.refs;
    return it->second.id;
  }

  void release(std::uint32_t id) {
    if (id == 0) return;
    auto it = ids_.find(*texts_[id]);
    if (--it->second.refs == 0) {
      texts_[id] = nullptr;
      free_.push_back(id);
      ids_.erase(it);
    }
  }

  // 0 when no stored entry holds the text.
  std::uint32_t find(const std::string& text) const {
    auto it = ids_.find(text);
    return it == ids_.end() ? 0 : it->second.id;
  }

  void clear() {
    ids_.clear();
    texts_.assign(1, nullptr);
    free_.clear();
  }

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t refs = 0;
  };
  std::unordered_map<std::string, Slot> ids_;
  std::vector<const std::string*> texts_{nullptr};  // id 0 stands for "no string"
  std::vector<std::uint32_t> free_;
};

std::uint32_t intern_scope(ScopeInterner& interner, const Json& payload, const char* key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return 0;
  return interner.acquire(it->get_ref<const std::string&>());
}

// All entries whose vectors have one length: vectors in fixed chunks (no large reallocation
// while the lock is held), eight rows to a lane-interleaved block so a scan feeds whole vector
// registers from one stream per block; norms precomputed; columns kept apart so a scan touches
// only what it needs.
struct Slab {
  explicit Slab(std::size_t d) : dim(d) {}

  std::size_t dim;
  std::vector<std::unique_ptr<float[]>> chunks;
  std::vector<float> norms;
  std::vector<ScopeIds> scopes;
  std::vector<Uuid> ids;
  std::vector<Json> payloads;

  std::size_t size() const { return ids.size(); }
  // The block holding row `r`; the row is its lane r % kBlockLanes.
  float* block(std::size_t r) {
    return chunks[r / kChunkRows].get() + (r % kChunkRows) / kBlockLanes * kBlockLanes * dim;
  }
  const float* block(std::size_t r) const { return const_cast<Slab*>(this)->block(r); }

  void read_row(std::size_t r, float* out) const {
    const float* b = block(r) + r % kBlockLanes;
    for (std::size_t i = 0; i < dim; ++i) out[i] = b[i * kBlockLanes];
  }

  void set_vector(std::size_t r, std::span<const float> vector) {
    float* b = block(r) + r % kBlockLanes;
    for (std::size_t i = 0; i < dim; ++i) b[i * kBlockLanes] = vector[i];
    norms[r] = ordered_norm(vector);
  }

  std::size_t append(const Uuid& id, std::span<const float> vector, Json payload, ScopeIds scope) {
    const std::size_t r = size();
    // Zeroed, so the unused lanes of a last block hold numbers too.
    if (r % kChunkRows == 0) chunks.push_back(std::make_unique<float[]>(kChunkRows * dim));
    norms.push_back(0.0f);
    scopes.push_back(scope);
    ids.push_back(id);
    payloads.push_back(std::move(payload));
    set_vector(r, vector);
    return r;
  }

  // Moves the last row into `r`; returns the id that moved, if any.
  std::optional<Uuid> erase(std::size_t r) {
    const std::size_t last = size() - 1;
    std::optional<Uuid> moved;
    if (r != last) {
      float* to = block(r) + r % kBlockLanes;
      const float* from = block(last) + last % kBlockLanes;
      for (std::size_t i = 0; i < dim; ++i) to[i * kBlockLanes] = from[i * kBlockLanes];
      norms[r] = norms[last];
      scopes[r] = scopes[last];
      ids[r] = ids[last];
      payloads[r] = std::move(payloads[last]);
      moved = ids[r];
    }
    norms.pop_back();
    scopes.pop_back();
    ids.pop_back();
    payloads.pop_back();
    if (last % kChunkRows == 0) chunks.pop_back();
    return moved;
  }
};

struct Location {
  Slab* slab = nullptr;
  std::size_t row = 0;
};

struct Hit {
  float score;
  std::uint32_t slab;
  std::uint32_t row;
};

// Best first; NaN scores sort after every number, which keeps the order a strict weak one.
bool better(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  if (a_nan || b_nan) return !a_nan && b_nan;
  return a.score > b.score;
}

// Keeps the best `limit` hits seen, by partial selection in amortised linear time.
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) {}

  void push(const Hit& hit) {
    hits_.push_back(hit);
    if (hits_.size() >= 2 * limit_ + 64) trim();
  }
  void append(const std::vector<Hit>& more) {
    for (const Hit& h : more) push(h);
  }
  // The kept hits, best first.
  std::vector<Hit> take() {
    trim();
    std::sort(hits_.begin(), hits_.end(), better);
    return std::move(hits_);
  }
  std::vector<Hit>& raw() {
    trim();
    return hits_;
  }

 private:
  void trim() {
    if (hits_.size() <= limit_) return;
    std::nth_element(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(limit_),
                     hits_.end(), better);
    hits_.resize(limit_);
  }

  std::size_t limit_;
  std::vector<Hit> hits_;
};

// A search filter resolved against the interner: 0 means "not asked".
struct ResolvedFilter {
  ScopeIds scope;
  const Json* metadata = nullptr;
  bool impossible = false;  // a scope id that no entry holds

  bool passes(const Slab& slab, std::size_t r) const {
    const ScopeIds& s = slab.scopes[r];
    if (scope.user != 0 && s.user != scope.user) return false;
    if (scope.agent != 0 && s.agent != scope.agent) return false;
    if (scope.run != 0 && s.run != scope.run) return false;
    return metadata == nullptr || matches_metadata_condition(slab.payloads[r], *metadata);
  }
};

}  // namespace

struct FlatIndex::Store {
  detail::PoisonLock lock;
  std::unordered_map<Uuid, Location> entries;
  std::vector<std::unique_ptr<Slab>> slabs;
  ScopeInterner interner;

  Slab& slab_for(std::size_t dim) {
    for (auto& s : slabs)
      if (s->dim == dim) return *s;
    slabs.push_back(std::make_unique<Slab>(dim));
    return *slabs.back();
  }

  ScopeIds intern(const Json& payload) {
    return ScopeIds{intern_scope(interner, payload, "user_id"),
                    intern_scope(interner, payload, "agent_id"),
                    intern_scope(interner, payload, "run_id")};
  }

  void release(const ScopeIds& s) {
    interner.release(s.user);
    interner.release(s.agent);
    interner.release(s.run);
  }

  void append(const Uuid& id, std::span<const float> vector, Json payload) {
    Slab& slab = slab_for(vector.size());
    const ScopeIds scope = intern(payload);
    const std::size_t r = slab.append(id, vector, std::move(payload), scope);
    entries[id] = Location{&slab, r};
  }

  // Drops the row of `loc` (its map entry stays for the caller to reuse or erase).
  void erase_row(const Location& loc) {
    Slab* slab = loc.slab;
    release(slab->scopes[loc.row]);
    if (auto moved = slab->erase(loc.row)) entries[*moved].row = loc.row;
    if (slab->size() == 0) {
      auto it = std::find_if(slabs.begin(), slabs.end(),
                             [slab](const std::unique_ptr<Slab>& s) { return s.get() == slab; });
      std::swap(*it, slabs.back());
      slabs.pop_back();
    }
  }

  ResolvedFilter resolve(const MemoryFilter* filter) const {
    ResolvedFilter out;
    if (filter == nullptr) return out;
    auto scope_id = [&](const std::optional<std::string>& want, std::uint32_t& slot) {
      if (!want) return;
      slot = interner.find(*want);
      if (slot == 0) out.impossible = true;
    };
    scope_id(filter->user_id, out.scope.user);
    scope_id(filter->agent_id, out.scope.agent);
    scope_id(filter->run_id, out.scope.run);
    if (filter->metadata) out.metadata = &*filter->metadata;
    return out;
  }
};

namespace {

struct ScanUnit {
  std::uint32_t slab;
  std::size_t begin;
  std::size_t end;
};

float finish_score(DistanceMetric metric, float sum, float query_norm, float row_norm) {
  switch (metric) {
    case DistanceMetric::Cosine:
      return cosine_from_parts(sum, query_norm, row_norm);
    case DistanceMetric::DotProduct:
      return sum;
    case DistanceMetric::Euclidean:
      return 1.0f / (1.0f + std::sqrt(sum));
  }
  return 0.0f;
}

// Scores the rows [begin, end) of one slab that pass the filter; `begin` starts a block.
// Blocks without a passing row are skipped whole.
void scan(DistanceMetric metric, std::span<const float> query, float query_norm, const Slab& slab,
          std::uint32_t slab_index, std::size_t begin, std::size_t end,
          const ResolvedFilter& filter, bool filtered, TopK& top) {
  const std::size_t n = std::min(query.size(), slab.dim);
  const bool squared = metric == DistanceMetric::Euclidean;
  const float* blocks[kMaxBlocks];
  std::size_t first_rows[kMaxBlocks];
  unsigned masks[kMaxBlocks];
  float sums[kMaxBlocks * kBlockLanes];
  std::size_t count = 0;
  auto flush = [&] {
    ordered_blocks(query.data(), blocks, count, n, squared, sums);
    for (std::size_t b = 0; b < count; ++b)
      for (std::size_t j = 0; j < kBlockLanes; ++j)
        if (masks[b] & (1u << j)) {
          const std::size_t r = first_rows[b] + j;
          top.push(Hit{finish_score(metric, sums[b * kBlockLanes + j], query_norm, slab.norms[r]),
                       slab_index, static_cast<std::uint32_t>(r)});
        }
    count = 0;
  };
  for (std::size_t r0 = begin; r0 < end; r0 += kBlockLanes) {
    unsigned mask = 0;
    const std::size_t lanes = std::min(kBlockLanes, end - r0);
    for (std::size_t j = 0; j < lanes; ++j)
      if (!filtered || filter.passes(slab, r0 + j)) mask |= 1u << j;
    if (mask == 0) continue;
    blocks[count] = slab.block(r0);
    first_rows[count] = r0;
    masks[count] = mask;
    if (++count == kMaxBlocks) flush();
  }
  if (count != 0) flush();
}

}  // namespace

FlatIndex::FlatIndex(DistanceMetric metric) : metric_(metric), store_(std::make_unique<Store>()) {}

FlatIndex::~FlatIndex() = default;

Result<void> FlatIndex::insert_now(Uuid id, std::span<const float> vector, Json payload) {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  if (auto it = store_->entries.find(id); it != store_->entries.end())
    store_->erase_row(it->second);
  store_->append(id, vector, std::move(payload));
  return {};
}

Result<std::vector<VectorSearchResult>> FlatIndex::search_now(std::span<const float> query,
                                                              std::size_t limit,
                                                              const MemoryFilter* filter) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  std::vector<VectorSearchResult> results;
  const ResolvedFilter resolved = store_->resolve(filter);
  limit = std::min(limit, store_->entries.size());
  if (limit == 0 || resolved.impossible) return results;
  const bool filtered = filter != nullptr;
  const float query_norm = ordered_norm(query);
  const auto& slabs = store_->slabs;

  std::size_t floats = 0;
  for (const auto& s : slabs) floats += s->size() * std::max<std::size_t>(s->dim, 1);

  TopK top(limit);
  if (floats < kParallelFloats) {
    for (std::uint32_t si = 0; si < slabs.size(); ++si)
      scan(metric_, query, query_norm, *slabs[si], si, 0, slabs[si]->size(), resolved, filtered,
           top);
  } else {
    std::vector<ScanUnit> units;
    for (std::uint32_t si = 0; si < slabs.size(); ++si) {
      const Slab& s = *slabs[si];
      const std::size_t step =
          std::max(kBlockLanes,
                   kFloatsPerTask / std::max<std::size_t>(s.dim, 1) / kBlockLanes * kBlockLanes);
      for (std::size_t b = 0; b < s.size(); b += step)
        units.push_back(ScanUnit{si, b, std::min(s.size(), b + step)});
    }
    std::vector<std::vector<Hit>> partial(units.size());
    parallel_for(units.size(), [&](std::size_t i) {
      const ScanUnit& u = units[i];
      TopK local(limit);
      scan(metric_, query, query_norm, *slabs[u.slab], u.slab, u.begin, u.end, resolved, filtered,
           local);
      partial[i] = std::move(local.raw());
    });
    for (const auto& p : partial) top.append(p);
  }

  const std::vector<Hit> best = top.take();
  results.reserve(best.size());
  for (const Hit& h : best) {
    const Slab& s = *slabs[h.slab];
    results.push_back(VectorSearchResult{s.ids[h.row], h.score, s.payloads[h.row]});
  }
  return results;
}

Result<void> FlatIndex::remove_now(const Uuid& id) {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  auto it = store_->entries.find(id);
  if (it == store_->entries.end()) return {};
  const Location loc = it->second;
  store_->erase_row(loc);
  store_->entries.erase(id);
  return {};
}

Result<void> FlatIndex::update_now(const Uuid& id, std::optional<std::span<const float>> vector,
                                   std::optional<Json> payload) {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  auto it = store_->entries.find(id);
  if (it == store_->entries.end())
    return fail(KolvError::not_found("vector entry " + id.to_string()));
  const Location loc = it->second;
  Slab& slab = *loc.slab;
  if (vector && vector->size() != slab.dim) {
    // A new length moves the entry to the slab of that length.
    Json kept = payload ? std::move(*payload) : std::move(slab.payloads[loc.row]);
    store_->erase_row(loc);
    store_->append(id, *vector, std::move(kept));
    return {};
  }
  if (vector) slab.set_vector(loc.row, *vector);
  if (payload) {
    store_->release(slab.scopes[loc.row]);
    slab.scopes[loc.row] = ScopeIds{};
    slab.payloads[loc.row] = std::move(*payload);
    slab.scopes[loc.row] = store_->intern(slab.payloads[loc.row]);
  }
  return {};
}

Result<std::optional<StoredEntry>> FlatIndex::get_now(const Uuid& id) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  auto it = store_->entries.find(id);
  if (it == store_->entries.end()) return std::optional<StoredEntry>{};
  const Slab& s = *it->second.slab;
  std::vector<float> vector(s.dim);
  s.read_row(it->second.row, vector.data());
  return std::optional<StoredEntry>(StoredEntry{std::move(vector), s.payloads[it->second.row]});
}

Result<std::vector<ListedEntry>> FlatIndex::list_now(const MemoryFilter* filter,
                                                     std::optional<std::size_t> limit) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  std::vector<ListedEntry> out;
  const ResolvedFilter resolved = store_->resolve(filter);
  if (resolved.impossible) return out;
  std::vector<std::pair<const Slab*, std::size_t>> kept;
  for (const auto& s : store_->slabs)
    for (std::size_t r = 0; r < s->size(); ++r)
      if (filter == nullptr || resolved.passes(*s, r)) kept.emplace_back(s.get(), r);
  auto by_id = [](const auto& a, const auto& b) {
    return a.first->ids[a.second] < b.first->ids[b.second];
  };
  const std::size_t keep = std::min(kept.size(), limit.value_or(kept.size()));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                    by_id);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    out.push_back(
        ListedEntry{kept[i].first->ids[kept[i].second], kept[i].first->payloads[kept[i].second]});
  return out;
}

Result<void> FlatIndex::reset_now() {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  store_->entries.clear();
  store_->slabs.clear();
  store_->interner.clear();
  return {};
}

Task<void> FlatIndex::insert(Uuid id, std::span<const float> vector, Json payload) {
  co_return insert_now(id, vector, std::move(payload));
}

Task<std::vector<VectorSearchResult>> FlatIndex::search(std::span<const float> query,
                                                        std::size_t limit,
                                                        const MemoryFilter* filter) {
  co_return search_now(query, limit, filter);
}

Task<void> FlatIndex::remove(const Uuid& id) {
  co_return remove_now(id);
}

Task<void> FlatIndex::update(const Uuid& id, std::optional<std::span<const float>> vector,
                             std::optional<Json> payload) {
  co_return update_now(id, vector, std::move(payload));
}

Task<std::optional<StoredEntry>> FlatIndex::get(const Uuid& id) {
  co_return get_now(id);
}

Task<std::vector<ListedEntry>> FlatIndex::list(const MemoryFilter* filter,
                                               std::optional<std::size_t> limit) {
  co_return list_now(filter, limit);
}

Task<void> FlatIndex::reset() {
  co_return reset_now();
}

}  // namespace kolv::vector
