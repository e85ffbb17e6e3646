/*
 * Keeps each entry's vector in one row of a lane-interleaved slab and its place in a tie order for
 * its vector length, and keeps by_id, slab_of and the three scope postings in step with every
 * move. Rows and order members are removed by moving the last one into the gap, so each removal or
 * move must patch the moved entry's row, position or order, and the order key copied into its
 * slab. insert and update call order_append before place, because append_row copies the entry's
 * order key into the slab. unplace and drop_slab can destroy a slab, so callers read what they
 * need from it first.
 */
#include "flat_store.hpp"

#include <algorithm>
#include <utility>

namespace kolv::vector::detail {

// Ids start at 1, since texts_ keeps slot 0 as the null marker, and a freed id is reused before
// the table grows. texts_ points at the map's own key, which stays where it is while its node
// exists. Each call adds one reference, whether the text was new or not.
std::uint32_t ScopeInterner::acquire(const std::string& text) {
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

// Id 0 is never counted, so releasing it does nothing. Any other id must have been acquired. At
// its last reference, the id goes to the free list and the text leaves the map.
void ScopeInterner::release(std::uint32_t id) {
  if (id == 0) return;
  auto it = ids_.find(*texts_[id]);
  if (--it->second.refs == 0) {
    texts_[id] = nullptr;
    free_.push_back(id);
    ids_.erase(it);
  }
}

std::uint32_t ScopeInterner::find(const std::string& text) const {
  auto it = ids_.find(text);
  return it == ids_.end() ? 0 : it->second.id;
}

// Slot 0 is put back, so the next id handed out is again 1 and 0 still means no string.
void ScopeInterner::clear() {
  ids_.clear();
  texts_.assign(1, nullptr);
  free_.clear();
}

// Row r sits in lane r % kBlockLanes of its block, and each element lies kBlockLanes floats after
// the one before it. With eight lanes, element 3 of row 10 is float 2 + 3*8 = 26 of block 1.
void Slab::read_row(std::size_t r, float* out) const {
  const float* b = block(r) + r % kBlockLanes;
  for (std::size_t i = 0; i < dim; ++i) out[i] = b[i * kBlockLanes];
}

void Slab::set_vector(std::size_t r, std::span<const float> vector) {
  float* b = block(r) + r % kBlockLanes;
  for (std::size_t i = 0; i < dim; ++i) b[i * kBlockLanes] = vector[i];
  // norms[r] is rewritten with every vector write, so it always matches the row.
  norms[r] = ordered_norm(vector);
}

namespace {

// A user's rows share one slab with the rows of other small scopes until they are this many,
// then move to a slab of their own: a slab's last block is mostly empty, and a tiny slab per
// user would cost a whole block in memory and in every unfiltered scan.
constexpr std::size_t kOwnSlabRows = 64;

// Returns 0 for a payload that is not an object, or whose key is missing or not a string.
// Otherwise the text takes one more reference, which release must give back.
std::uint32_t intern_scope(ScopeInterner& interner, const Json& payload, const char* key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return 0;
  return interner.acquire(it->get_ref<const std::string&>());
}

// Counts rows per value and slab. Value 0 means no scope and is never posted.
void post(Store::Posting& posting, std::uint32_t value, const Slab* slab) {
  if (value != 0) ++posting[value][slab];
}

// Must mirror an earlier post of the same value and slab. At count zero the slab leaves the
// value's map, and a value with no slabs left leaves the posting, so a filter only meets slabs
// that hold the value.
void unpost(Store::Posting& posting, std::uint32_t value, const Slab* slab) {
  if (value == 0) return;
  auto it = posting.find(value);
  auto at = it->second.find(slab);
  if (--at->second == 0) {
    it->second.erase(at);
    if (it->second.empty()) posting.erase(it);
  }
}

}  // namespace

const Store::Entry* Store::find(const Uuid& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &entries[it->second];
}

Store::Entry* Store::find(const Uuid& id) {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : &entries[it->second];
}

ScopeIds Store::intern(const Json& payload) {
  return ScopeIds{intern_scope(interner, payload, "user_id"),
                  intern_scope(interner, payload, "agent_id"),
                  intern_scope(interner, payload, "run_id")};
}

void Store::release(const ScopeIds& s) {
  interner.release(s.user);
  interner.release(s.agent);
  interner.release(s.run);
}

// The list for a length is found by a linear scan over the lengths in use, and a new length opens
// a list at the end. Only order and position are set here; append_row later copies the key into
// the slab.
void Store::order_append(std::uint32_t ei, std::size_t dim) {
  auto list = std::find_if(orders.begin(), orders.end(),
                           [dim](const OrderList& l) { return l.dim == dim; });
  if (list == orders.end()) list = orders.insert(orders.end(), OrderList{dim, {}});
  Entry& e = entries[ei];
  e.order = static_cast<std::uint32_t>(list - orders.begin());
  e.position = static_cast<std::uint32_t>(list->members.size());
  list->members.push_back(ei);
}

// The last member fills the gap and takes the removed position, and its key in its slab is
// rewritten. For example, members [4,7,9] with 4 removed become [9,7], and entry 9 moves to
// position 0. An emptied list is filled by the last list, whose members all get a new order index
// and slab key. The removed entry's own order and position are left as they were.
void Store::order_remove(std::uint32_t ei) {
  const Entry& e = entries[ei];
  const std::uint32_t at = e.order;
  OrderList& list = orders[at];
  const std::uint32_t last = list.members.back();
  if (last != ei) {
    Entry& moved = entries[last];
    moved.position = e.position;
    list.members[e.position] = last;
    if (moved.slab != nullptr) moved.slab->keys[moved.row] = order_key(moved);
  }
  list.members.pop_back();
  if (!list.members.empty()) return;
  if (at + 1 != orders.size()) {
    orders[at] = std::move(orders.back());
    for (std::uint32_t m : orders[at].members) {
      Entry& moved = entries[m];
      moved.order = at;
      if (moved.slab != nullptr) moved.slab->keys[moved.row] = order_key(moved);
    }
  }
  orders.pop_back();
}

// Each slab is owned on the heap, so Slab pointers stay valid while slabs grows. index records its
// place for drop_slab.
Slab* Store::new_slab(std::size_t dim, std::uint32_t user) {
  slabs.push_back(std::make_unique<Slab>(dim, user));
  Slab* slab = slabs.back().get();
  slab->index = slabs.size() - 1;
  slab_of[slab_key(dim, user)] = slab;
  return slab;
}

// The count of a user's shared rows comes from the user_slabs posting for the shared slab. If the
// user already has 63 shared rows, this row would be the 64th, so all 63 move to a new own slab
// and the caller appends the 64th there. Below that threshold, and for user 0, the row goes to the
// shared slab of that length, which is made on first need.
Slab* Store::slab_for(std::size_t dim, std::uint32_t user) {
  auto shared = slab_of.find(slab_key(dim, 0));
  if (user != 0) {
    if (auto own = slab_of.find(slab_key(dim, user)); own != slab_of.end()) return own->second;
    std::size_t in_shared = 0;
    if (auto u = user_slabs.find(user); shared != slab_of.end() && u != user_slabs.end())
      if (auto c = u->second.find(shared->second); c != u->second.end()) in_shared = c->second;
    // in_shared can only be nonzero when the shared slab exists, so shared is never the end
    // iterator here.
    if (in_shared + 1 >= kOwnSlabRows) {
      Slab* from = shared->second;
      Slab* own = new_slab(dim, user);
      std::vector<float> v(dim);
      // From the last row down, so the row that fills each gap has been looked at already.
      for (std::size_t r = from->size(); r-- > 0;) {
        if (from->scopes[r].user != user) continue;
        // When the shared slab holds only this row, unplace destroys it through drop_slab. The
        // loop must therefore stop before touching from again.
        const bool emptied = from->size() == 1;
        const std::uint32_t ei = from->entries[r];
        const ScopeIds scope = from->scopes[r];
        // The vector is copied out first, because unplace overwrites row r with the last row.
        from->read_row(r, v.data());
        unplace(ei);
        append_row(*own, ei, v, scope);
        if (emptied) break;
      }
      return own;
    }
  }
  return shared != slab_of.end() ? shared->second : new_slab(dim, 0);
}

void Store::place(std::uint32_t ei, std::span<const float> vector, ScopeIds scope) {
  append_row(*slab_for(vector.size(), scope.user), ei, vector, scope);
}

// A block is opened whenever r is a multiple of kBlockLanes, such as rows 0, 8 and 16. max(dim, 1)
// still gives a block to a slab of zero-length vectors. The key is read from the entry, so
// order_append must already have run.
void Store::append_row(Slab& slab, std::uint32_t ei, std::span<const float> vector,
                       ScopeIds scope) {
  Entry& e = entries[ei];
  const std::size_t r = slab.size();
  // Zeroed, so the unused lanes of a last block hold numbers too.
  if (r % kBlockLanes == 0)
    slab.blocks.push_back(
        std::make_unique<float[]>(kBlockLanes * std::max<std::size_t>(slab.dim, 1)));
  slab.norms.push_back(0.0f);
  slab.scopes.push_back(scope);
  slab.keys.push_back(order_key(e));
  slab.entries.push_back(ei);
  slab.set_vector(r, vector);
  e.slab = &slab;
  e.row = static_cast<std::uint32_t>(r);
  post(user_slabs, scope.user, &slab);
  post(agent_slabs, scope.agent, &slab);
  post(run_slabs, scope.run, &slab);
}

// The row's postings are dropped first, while its scope is still at r. Then the slab's last row is
// copied over row r in every column, and that row's entry gets its new row. If the slab is left
// empty it is destroyed, so callers must not use it after this call.
void Store::unplace(std::uint32_t ei) {
  Entry& e = entries[ei];
  Slab* slab = e.slab;
  const std::size_t r = e.row, last = slab->size() - 1;
  const ScopeIds scope = slab->scopes[r];
  unpost(user_slabs, scope.user, slab);
  unpost(agent_slabs, scope.agent, slab);
  unpost(run_slabs, scope.run, slab);
  if (r != last) {
    float* to = slab->block(r) + r % kBlockLanes;
    const float* from = slab->block(last) + last % kBlockLanes;
    for (std::size_t i = 0; i < slab->dim; ++i) to[i * kBlockLanes] = from[i * kBlockLanes];
    slab->norms[r] = slab->norms[last];
    slab->scopes[r] = slab->scopes[last];
    slab->keys[r] = slab->keys[last];
    slab->entries[r] = slab->entries[last];
    entries[slab->entries[r]].row = static_cast<std::uint32_t>(r);
  }
  slab->norms.pop_back();
  slab->scopes.pop_back();
  slab->keys.pop_back();
  slab->entries.pop_back();
  // A block is freed once its first lane is vacated. With nine rows, last is 8, the only row of
  // block 1, so block 1 goes.
  if (last % kBlockLanes == 0) slab->blocks.pop_back();
  e.slab = nullptr;
  if (slab->size() == 0) drop_slab(slab);
}

// Destroys the slab: it swaps to the back of slabs, the slab it displaces gets its index, and the
// owning pointer is popped. No posting still names it, because unplace removed the postings of
// each of its rows.
void Store::drop_slab(Slab* slab) {
  slab_of.erase(slab_key(slab->dim, slab->user));
  const std::size_t at = slab->index;
  if (at + 1 != slabs.size()) {
    std::swap(slabs[at], slabs.back());
    slabs[at]->index = at;
  }
  slabs.pop_back();
}

// A slot freed by remove is reused before entries grows. Because entries can reallocate here, the
// Entry reference is taken only afterwards. order_append runs before place because append_row
// copies the order key into the slab.
void Store::insert(const Uuid& id, std::span<const float> vector, Json payload) {
  std::uint32_t ei;
  if (!free_entries.empty()) {
    ei = free_entries.back();
    free_entries.pop_back();
  } else {
    ei = static_cast<std::uint32_t>(entries.size());
    entries.emplace_back();
  }
  by_id.emplace(id, ei);
  const ScopeIds scope = intern(payload);
  Entry& e = entries[ei];
  e.id = id;
  e.payload = StoredPayload(std::move(payload));
  order_append(ei, vector.size());
  place(ei, vector, scope);
}

// Unknown ids are ignored. The scope is read from the slab before unplace clears e.slab and
// possibly destroys the slab. Its ids are released only after their postings are gone. The slot
// keeps its old id and goes on the free list, and the payload is emptied so its bytes are freed at
// once.
void Store::remove(const Uuid& id) {
  auto it = by_id.find(id);
  if (it == by_id.end()) return;
  const std::uint32_t ei = it->second;
  by_id.erase(it);
  const ScopeIds scope = entries[ei].slab->scopes[entries[ei].row];
  order_remove(ei);
  unplace(ei);
  release(scope);
  entries[ei].payload = StoredPayload();
  free_entries.push_back(ei);
}

// ei is recovered from the reference's address, so e must be an element of entries. A vector of
// another length takes a full remove and re-place. A change of user re-places the row but keeps
// its tie position. Otherwise the row is rewritten in its slab and only the agent and run postings
// change, since the user, and so the slab, stay the same.
void Store::update(Entry& e, std::optional<std::span<const float>> vector,
                   std::optional<Json> payload) {
  const std::uint32_t ei = static_cast<std::uint32_t>(&e - entries.data());
  const ScopeIds old_scope = e.slab->scopes[e.row];
  ScopeIds scope = old_scope;
  if (payload) {
    // The new ids are taken before the old are let go, so an unchanged text keeps its id.
    scope = intern(*payload);
    release(old_scope);
    e.payload = StoredPayload(std::move(*payload));
  }
  if (vector && vector->size() != e.slab->dim) {
    // A new length moves the entry to the end of the tie order of that length.
    order_remove(ei);
    unplace(ei);
    order_append(ei, vector->size());
    place(ei, *vector, scope);
    return;
  }
  if (scope.user != old_scope.user) {
    // Another user: the row moves to that user's slab, its place in the tie order stays.
    std::vector<float> kept =
        vector ? std::vector<float>(vector->begin(), vector->end()) : read_vector(e);
    // kept holds the vector before unplace overwrites this row or destroys its slab.
    unplace(ei);
    place(ei, kept, scope);
    return;
  }
  Slab& slab = *e.slab;
  if (vector) slab.set_vector(e.row, *vector);
  if (payload) {
    unpost(agent_slabs, old_scope.agent, &slab);
    unpost(run_slabs, old_scope.run, &slab);
    post(agent_slabs, scope.agent, &slab);
    post(run_slabs, scope.run, &slab);
    slab.scopes[e.row] = scope;
  }
}

// slabs.clear destroys every slab, so the postings, which are keyed by slab pointers, are emptied
// in the same call. The interner starts again from id 1.
void Store::clear() {
  by_id.clear();
  entries.clear();
  free_entries.clear();
  orders.clear();
  slabs.clear();
  slab_of.clear();
  interner.clear();
  user_slabs.clear();
  agent_slabs.clear();
  run_slabs.clear();
}

std::vector<float> Store::read_vector(const Entry& e) const {
  std::vector<float> out(e.slab->dim);
  e.slab->read_row(e.row, out.data());
  return out;
}

}  // namespace kolv::vector::detail
