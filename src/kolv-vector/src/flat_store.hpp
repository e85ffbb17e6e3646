// The storage of FlatIndex: entries, their vectors grouped by user into scan slabs, the tie
// order of hits, and which slabs hold each scope id. Not thread-safe: FlatIndex locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/vector/distance.hpp"
#include "stored_payload.hpp"

namespace kolv::vector::detail {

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
  std::uint32_t acquire(const std::string& text);
  void release(std::uint32_t id);
  // 0 when no stored entry holds the text.
  std::uint32_t find(const std::string& text) const;
  void clear();

 private:
  struct Slot {
    std::uint32_t id = 0;
    std::uint32_t refs = 0;
  };
  std::unordered_map<std::string, Slot> ids_;
  std::vector<const std::string*> texts_{nullptr};  // id 0 stands for "no string"
  std::vector<std::uint32_t> free_;
};

// The vectors of one user's entries that have one length (or, with user 0, of the entries of
// small scopes and of those without a user), eight rows to a lane-interleaved block so a scan
// feeds whole vector registers from one stream per block; a scan of one user's scope streams
// only that user's blocks. Blocks are allocated one at a time: no large reallocation under
// the lock.
struct Slab {
  Slab(std::size_t d, std::uint32_t u) : dim(d), user(u) {}

  std::size_t dim;
  std::uint32_t user;     // 0: shared
  std::size_t index = 0;  // position in Store::slabs
  std::vector<std::unique_ptr<float[]>> blocks;
  std::vector<float> norms;
  std::vector<ScopeIds> scopes;
  std::vector<std::uint64_t> keys;  // tie order of each row's entry (Store::order_key)
  std::vector<std::uint32_t> entries;

  std::size_t size() const { return entries.size(); }
  // The block holding row `r`; the row is its lane r % kBlockLanes.
  const float* block(std::size_t r) const { return blocks[r / kBlockLanes].get(); }
  float* block(std::size_t r) { return blocks[r / kBlockLanes].get(); }
  void read_row(std::size_t r, float* out) const;
  void set_vector(std::size_t r, std::span<const float> vector);
};

struct Store {
  // One stored memory. `slab`/`row` say where its vector is; `order`/`position` give its
  // place in the tie order.
  struct Entry {
    Uuid id;
    StoredPayload payload;
    Slab* slab = nullptr;
    std::uint32_t row = 0;
    std::uint32_t position = 0;
    std::uint32_t order = 0;
  };

  // Entries of one vector length, in the order hits of equal score are returned: appended
  // on insert, the last moved into the gap on removal; lists are kept in creation order,
  // the last moved into the gap when one empties.
  struct OrderList {
    std::size_t dim;
    std::vector<std::uint32_t> members;
  };

  std::unordered_map<Uuid, std::uint32_t> by_id;
  std::vector<Entry> entries;
  std::vector<std::uint32_t> free_entries;
  std::vector<OrderList> orders;
  std::vector<std::unique_ptr<Slab>> slabs;
  std::unordered_map<std::uint64_t, Slab*> slab_of;  // by slab_key(dim, user), 0 shared
  ScopeInterner interner;
  // For each scope key, the slabs holding rows with each interned value, with row counts.
  using Posting = std::unordered_map<std::uint32_t, std::unordered_map<const Slab*, std::size_t>>;
  Posting user_slabs, agent_slabs, run_slabs;

  std::size_t size() const { return by_id.size(); }
  const Entry* find(const Uuid& id) const;
  Entry* find(const Uuid& id);
  std::uint64_t order_key(const Entry& e) const {
    return (std::uint64_t{e.order} << 32) | e.position;
  }
  const Entry& entry_at_key(std::uint64_t key) const {
    return entries[orders[key >> 32].members[static_cast<std::uint32_t>(key)]];
  }

  // Stores a new entry (the id must not be stored).
  void insert(const Uuid& id, std::span<const float> vector, Json payload);
  // Removes the entry of `id`, if any.
  void remove(const Uuid& id);
  // Replaces the parts given; the entry must be stored.
  void update(Entry& e, std::optional<std::span<const float>> vector, std::optional<Json> payload);
  void clear();

  std::vector<float> read_vector(const Entry& e) const;

 private:
  static std::uint64_t slab_key(std::size_t dim, std::uint32_t user) {
    return (std::uint64_t{dim} << 32) | user;
  }
  ScopeIds intern(const Json& payload);
  void release(const ScopeIds& s);
  Slab* new_slab(std::size_t dim, std::uint32_t user);
  // The slab a row of `user` goes to: the user's own, or the one shared by small scopes.
  Slab* slab_for(std::size_t dim, std::uint32_t user);
  void place(std::uint32_t ei, std::span<const float> vector, ScopeIds scope);
  void append_row(Slab& slab, std::uint32_t ei, std::span<const float> vector, ScopeIds scope);
  void unplace(std::uint32_t ei);
  void order_append(std::uint32_t ei, std::size_t dim);
  void order_remove(std::uint32_t ei);
  void drop_slab(Slab* slab);
};

}  // namespace kolv::vector::detail
