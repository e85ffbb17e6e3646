/*
 * Implements the in-memory flat index, a brute-force search over rows kept in slabs of one vector
 * length, eight rows to an interleaved block. Search, get and list take the store's PoisonLock
 * shared; insert, remove, update and reset take it exclusive. Each fails with a vector-store error
 * once the lock is poisoned, and each Task method co_returns the matching *_now result. A search
 * resolves the filter to interned scope ids and candidate slabs, cuts them into segments and scans
 * them with the batched kernel. The scan runs on the calling thread or through parallel_for, and
 * per-unit TopK results are merged under one strict order.
 */
#include "flat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "flat_store.hpp"
#include "kolv/vector/filter.hpp"
#include "kolv/vector/parallel.hpp"
#include "poison_lock.hpp"

namespace kolv::vector {

namespace {

// Scans below this many floats run on the calling thread alone.
constexpr std::size_t kParallelFloats = std::size_t{1} << 18;
// Floats scanned by one unit of a parallel scan: about two units per thread, within these
// bounds (a small scope still spreads over every thread; a large scan pays little per unit).
constexpr std::size_t kMinFloatsPerTask = std::size_t{1} << 15;
// Upper bound on floats per parallel unit, so large scans still split into many units.
constexpr std::size_t kFloatsPerTask = std::size_t{1} << 18;

KolvError poisoned_error() {
  return KolvError::vector_store("poisoned lock: another task failed inside");
}

using detail::ScopeIds;
using detail::Slab;

struct Hit {
  float score;
  std::uint64_t key;  // the entry's place in the tie order
};

// Best first; NaN scores sort after every number; equal scores keep the tie order. A strict
// total order, so any split of the scan selects and sorts the same hits.
bool better(const Hit& a, const Hit& b) {
  const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
  // When exactly one score is NaN, the other hit ranks first.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  // Equal scores, or two NaNs, fall back to key order, so distinct entries never tie.
  return a.key < b.key;
}

// Keeps the best `limit` hits seen, by partial selection in amortised linear time.
class TopK {
 public:
  explicit TopK(std::size_t limit) : limit_(limit) {}

  void push(const Hit& hit) {
    hits_.push_back(hit);
    // Trimming at 2 * limit + 64 lets each nth_element pass discard at least limit + 64 hits,
    // keeping the average cost per push constant. With limit 10, the buffer trims from 84 back to
    // 10.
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
  // Trimmed but unsorted hits. Parallel units hand these over, and the merged set is sorted once
  // in take.
  std::vector<Hit>& raw() {
    trim();
    return hits_;
  }

 private:
  void trim() {
    if (hits_.size() <= limit_) return;
    // Under `better`, the best `limit` hits end up before position `limit`, in no particular
    // order.
    std::nth_element(hits_.begin(), hits_.begin() + static_cast<std::ptrdiff_t>(limit_),
                     hits_.end(), better);
    hits_.resize(limit_);
  }

  std::size_t limit_;
  std::vector<Hit> hits_;
};

// A filter resolved against the interner (0: not asked), and the slabs that can hold its
// entries.
struct ResolvedFilter {
  ScopeIds scope;
  // Points into the caller's MemoryFilter, which must outlive this object.
  const Json* metadata = nullptr;
  bool impossible = false;  // a scope id that no entry holds
  bool checks = false;      // agent, run or metadata asked: rows of any slab may fail
  std::vector<const Slab*> slabs;

  // Whether some row of a candidate slab may fail: the shared slab holds other users' rows.
  bool checks_rows(const Slab& slab) const {
    // Without agent, run or metadata, only the user can fail, and only in a slab whose user
    // differs from the asked one, the shared slab. A slab of the asked user passes whole.
    return checks || (scope.user != 0 && slab.user != scope.user);
  }
  bool passes(const detail::Store& store, const Slab& slab, std::size_t r) const {
    const ScopeIds& s = slab.scopes[r];
    if (scope.user != 0 && s.user != scope.user) return false;
    if (scope.agent != 0 && s.agent != scope.agent) return false;
    if (scope.run != 0 && s.run != scope.run) return false;
    // The metadata condition runs last, only for rows whose scope ids already match.
    return metadata == nullptr ||
           eval_filter_object(store.entries[slab.entries[r]].payload.metadata(), *metadata);
  }
};

ResolvedFilter resolve(const detail::Store& store, const MemoryFilter* filter) {
  ResolvedFilter out;
  const detail::Store::Posting::mapped_type* posting = nullptr;
  if (filter != nullptr) {
    auto scope_id = [&](const std::optional<std::string>& want, std::uint32_t& slot,
                        const detail::Store::Posting& slabs) {
      // Skipped when this id is not asked or an earlier id already made the filter impossible.
      if (!want || out.impossible) return;
      slot = store.interner.find(*want);
      auto it = slabs.find(slot);
      // An id unknown to the interner (0), or one held by no slab, means no entry can pass. The
      // caller then returns nothing without scanning.
      if (slot == 0 || it == slabs.end()) {
        out.impossible = true;
        return;
      }
      // The scope key held by the fewest slabs names the candidates.
      if (posting == nullptr || it->second.size() < posting->size()) posting = &it->second;
    };
    scope_id(filter->user_id, out.scope.user, store.user_slabs);
    scope_id(filter->agent_id, out.scope.agent, store.agent_slabs);
    scope_id(filter->run_id, out.scope.run, store.run_slabs);
    if (out.impossible) return out;
    if (filter->metadata) out.metadata = &*filter->metadata;
    out.checks = out.scope.agent != 0 || out.scope.run != 0 || out.metadata != nullptr;
  }
  // No scope id asked: every slab is a candidate.
  if (posting == nullptr) {
    for (const auto& s : store.slabs) out.slabs.push_back(s.get());
  } else {
    // A posting chosen from an agent or run id may list slabs of other users. Those are dropped,
    // while shared slabs (user 0) stay and have their rows checked one by one.
    for (const auto& [slab, count] : *posting)
      if (out.scope.user == 0 || slab->user == 0 || slab->user == out.scope.user)
        out.slabs.push_back(slab);
  }
  return out;
}

// Rows [begin, end) of one slab; `begin` starts a block.
struct Segment {
  const Slab* slab;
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

// Scores the rows of `segments` that pass the filter, up to kMaxBlocks blocks of one vector
// length per kernel call. Blocks without a passing row are skipped whole.
void scan(DistanceMetric metric, std::span<const float> query, float query_norm,
          std::span<const Segment> segments, const detail::Store& store,
          const ResolvedFilter& filter, TopK& top) {
  // Euclidean uses the squared-distance kernel. Cosine and dot product share the dot kernel, and
  // cosine later divides by the norms.
  const bool squared = metric == DistanceMetric::Euclidean;
  const float* blocks[kMaxBlocks];
  const Slab* owners[kMaxBlocks];
  std::size_t first_rows[kMaxBlocks];
  unsigned masks[kMaxBlocks];
  float sums[kMaxBlocks * kBlockLanes];
  std::size_t count = 0;
  auto flush = [&] {
    // Every block in a batch has the same vector length, because a length change flushes first, so
    // one `n` serves them all. Taking the shorter of query and row length follows similarity's
    // common-prefix rule.
    const std::size_t n = std::min(query.size(), owners[0]->dim);
    ordered_blocks(query.data(), blocks, count, n, squared, sums);
    for (std::size_t b = 0; b < count; ++b)
      for (std::size_t j = 0; j < kBlockLanes; ++j)
        if (masks[b] & (1u << j)) {
          const Slab& slab = *owners[b];
          const std::size_t r = first_rows[b] + j;
          // slab.norms holds each row's whole-vector norm, paired with the whole-query norm, as
          // similarity's cosine does.
          top.push(Hit{finish_score(metric, sums[b * kBlockLanes + j], query_norm, slab.norms[r]),
                       slab.keys[r]});
        }
    count = 0;
  };
  for (const Segment& seg : segments) {
    const Slab& slab = *seg.slab;
    // A change of vector length ends the batch, because ordered_blocks takes one length for all
    // its blocks.
    if (count != 0 && owners[0]->dim != slab.dim) flush();
    const bool checks = filter.checks_rows(slab);
    for (std::size_t r0 = seg.begin; r0 < seg.end; r0 += kBlockLanes) {
      const std::size_t lanes = std::min(kBlockLanes, seg.end - r0);
      // Marks every lane that holds a row; with 3 rows left the mask is 0b111.
      unsigned mask = (1u << lanes) - 1;
      if (checks) {
        mask = 0;
        for (std::size_t j = 0; j < lanes; ++j)
          if (filter.passes(store, slab, r0 + j)) mask |= 1u << j;
        // A block without a passing row costs no kernel work.
        if (mask == 0) continue;
      }
      blocks[count] = slab.block(r0);
      owners[count] = &slab;
      first_rows[count] = r0;
      masks[count] = mask;
      if (++count == kMaxBlocks) flush();
    }
  }
  if (count != 0) flush();
}

}  // namespace

struct FlatIndex::Store : detail::Store {
  detail::PoisonLock lock;
};

FlatIndex::FlatIndex(DistanceMetric metric) : metric_(metric), store_(std::make_unique<Store>()) {}

FlatIndex::~FlatIndex() = default;

Result<void> FlatIndex::insert_now(Uuid id, std::span<const float> vector, Json payload) {
  auto guard = store_->lock.exclusive();
  // Checked after acquiring, because a task that failed while holding the lock marks it poisoned.
  if (store_->lock.poisoned()) return fail(poisoned_error());
  store_->remove(id);
  store_->insert(id, vector, std::move(payload));
  return {};
}

Result<std::vector<VectorSearchResult>> FlatIndex::search_now(std::span<const float> query,
                                                              std::size_t limit,
                                                              const MemoryFilter* filter) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  std::vector<VectorSearchResult> results;
  // Clamping to the store size bounds TopK's buffer. An empty store or a zero limit returns before
  // any filter work.
  limit = std::min(limit, store_->size());
  if (limit == 0) return results;
  const ResolvedFilter resolved = resolve(*store_, filter);
  if (resolved.impossible) return results;
  // The query norm is computed once and reused by every row's cosine.
  const float query_norm = ordered_norm(query);

  std::size_t floats = 0;
  // Counting zero-length rows as one float keeps slabs of empty vectors in the work estimate.
  for (const Slab* s : resolved.slabs) floats += s->size() * std::max<std::size_t>(s->dim, 1);

  TopK top(limit);
  std::vector<Segment> segments;
  // Under 2^18 floats, for example 1000 rows of 256 (256000), a single scan on this thread is
  // used.
  if (floats < kParallelFloats) {
    for (const Slab* s : resolved.slabs) segments.push_back(Segment{s, 0, s->size()});
    scan(metric_, query, query_norm, segments, *store_, resolved, top);
  } else {
    // Units of about `target` floats; a unit may span several small slabs.
    const std::size_t target =
        std::clamp(floats / (2 * parallel_width()), kMinFloatsPerTask, kFloatsPerTask);
    std::vector<std::size_t> unit_starts{0};
    std::size_t unit_floats = 0;
    for (const Slab* s : resolved.slabs) {
      const std::size_t dim = std::max<std::size_t>(s->dim, 1);
      // Rows per segment, rounded down to a multiple of 8 so each segment starts a block, and
      // never fewer than 8. With target 262144 and dim 768: 341 rounds to 336.
      const std::size_t step = std::max(kBlockLanes, target / dim / kBlockLanes * kBlockLanes);
      for (std::size_t b = 0; b < s->size(); b += step) {
        const std::size_t e = std::min(s->size(), b + step);
        segments.push_back(Segment{s, b, e});
        unit_floats += (e - b) * dim;
        // A unit closes once it holds at least `target` floats, so segments of several small slabs
        // can share one unit.
        if (unit_floats >= target) {
          unit_starts.push_back(segments.size());
          unit_floats = 0;
        }
      }
    }
    // Closes a final partial unit; when the last segment already closed one, no empty unit is
    // added.
    if (unit_starts.back() != segments.size()) unit_starts.push_back(segments.size());
    const std::size_t units = unit_starts.size() - 1;
    std::vector<std::vector<Hit>> partial(units);
    // Each unit writes only its own slot of `partial`, so workers share no mutable state. This
    // thread holds the shared guard until parallel_for returns, so no writer runs meanwhile.
    parallel_for(units, [&](std::size_t i) {
      TopK local(limit);
      scan(metric_, query, query_norm,
           std::span<const Segment>(segments).subspan(unit_starts[i],
                                                      unit_starts[i + 1] - unit_starts[i]),
           *store_, resolved, local);
      partial[i] = std::move(local.raw());
    });
    // Merging every unit's kept hits under the strict order selects the same best hits a single
    // scan would.
    for (const auto& p : partial) top.append(p);
  }

  const std::vector<Hit> best = top.take();
  results.reserve(best.size());
  for (const Hit& h : best) {
    // Hits carry slab keys, not ids; entry_at_key maps each back to its entry.
    const auto& e = store_->entry_at_key(h.key);
    results.push_back(VectorSearchResult{e.id, h.score, e.payload.materialize()});
  }
  return results;
}

Result<void> FlatIndex::remove_now(const Uuid& id) {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  store_->remove(id);
  return {};
}

Result<void> FlatIndex::update_now(const Uuid& id, std::optional<std::span<const float>> vector,
                                   std::optional<Json> payload) {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  auto* e = store_->find(id);
  // An unknown id fails here and changes nothing, unlike remove.
  if (e == nullptr) return fail(KolvError::not_found("vector entry " + id.to_string()));
  store_->update(*e, vector, std::move(payload));
  return {};
}

Result<std::optional<StoredEntry>> FlatIndex::get_now(const Uuid& id) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  const auto* e = store_->find(id);
  if (e == nullptr) return std::optional<StoredEntry>{};
  return std::optional<StoredEntry>(StoredEntry{store_->read_vector(*e), e->payload.materialize()});
}

Result<std::vector<ListedEntry>> FlatIndex::list_now(const MemoryFilter* filter,
                                                     std::optional<std::size_t> limit) const {
  auto guard = store_->lock.shared();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  std::vector<ListedEntry> out;
  const ResolvedFilter resolved = resolve(*store_, filter);
  if (resolved.impossible) return out;
  std::vector<const detail::Store::Entry*> kept;
  for (const Slab* s : resolved.slabs) {
    const bool checks = resolved.checks_rows(*s);
    for (std::size_t r = 0; r < s->size(); ++r)
      if (!checks || resolved.passes(*store_, *s, r))
        kept.push_back(&store_->entries[s->entries[r]]);
  }
  auto by_id = [](const auto* a, const auto* b) { return a->id < b->id; };
  // A missing limit keeps every passing entry; partial_sort orders only the first `keep` by id.
  const std::size_t keep = std::min(kept.size(), limit.value_or(kept.size()));
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep), kept.end(),
                    by_id);
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i)
    out.push_back(ListedEntry{kept[i]->id, kept[i]->payload.materialize()});
  return out;
}

Result<void> FlatIndex::reset_now() {
  auto guard = store_->lock.exclusive();
  if (store_->lock.poisoned()) return fail(poisoned_error());
  store_->clear();
  return {};
}

// Each Task method only co_returns the *_now result, so the locked work contains no suspension
// point.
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
