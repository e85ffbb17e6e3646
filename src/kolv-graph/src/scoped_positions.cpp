/*
 * Builds the keys behind ScopedPositions and ScopeMembers: each record is filed once per subset of
 * the user, agent and run ids it holds, so a filter finds its matches with one lookup of exactly
 * the ids it names. ScopedPositions mixes those ids with a text hash in its own probing table,
 * while ScopeMembers keys a standard map by the id texts.
 */
#include "scoped_positions.hpp"

#include <algorithm>
#include <functional>

namespace kolv::graph::detail {

namespace {

// Which ids are present, one bit each: user, agent, run.
unsigned present(const ScopeIds& ids) {
  // For example, a record with a user and a run id gives 5.
  return (ids.user_id ? 1u : 0u) | (ids.agent_id ? 2u : 0u) | (ids.run_id ? 4u : 0u);
}

// The ids of `ids` that `mask` selects, all of which must be present.
std::uint64_t scope_key(const ScopeIds& ids, unsigned mask) {
  // Mixing in the mask keeps equal texts in different roles apart: a user id "a" and an agent id
  // "a" give different keys.
  std::uint64_t seed = combine(0x51ed270b27e1a4c3ULL, mask);
  if (mask & 1u) seed = combine(seed, text_hash(*ids.user_id));
  if (mask & 2u) seed = combine(seed, text_hash(*ids.agent_id));
  if (mask & 4u) seed = combine(seed, text_hash(*ids.run_id));
  return seed;
}

}  // namespace

std::uint64_t text_hash(std::string_view text) {
  return std::hash<std::string_view>{}(text);
}

ScopedPositions::FilterKey ScopedPositions::filter_key(const ScopeIds& filter) {
  return scope_key(filter, present(filter));
}

std::size_t ScopedPositions::probe_start(std::uint64_t key) const {
  // Valid only on a non-empty table whose size is a power of two, which grow keeps (16, 32, ...).
  return static_cast<std::size_t>(spread(key)) & (slots_.size() - 1);
}

void ScopedPositions::grow() {
  // Overflow indices held in slots stay valid across the rehash because overflow_ is untouched;
  // keys are already distinct, so reinsertion only seeks a free slot.
  std::vector<Slot> old(std::max<std::size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.list == kEmpty) continue;
    std::size_t i = probe_start(s.key);
    while (slots_[i].list != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
}

void ScopedPositions::add(std::uint64_t text, const ScopeIds& record, std::uint32_t position) {
  const unsigned held = present(record);
  // Every subset of the held ids, the empty one included.
  for (unsigned mask = held;; mask = (mask - 1) & held) {
    // Keeping the table at most half full leaves an empty slot, so every probe loop ends.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::uint64_t key = combine(scope_key(record, mask), text);
    std::size_t i = probe_start(key);
    while (slots_[i].list != kEmpty && slots_[i].key != key) i = (i + 1) & (slots_.size() - 1);
    Slot& slot = slots_[i];
    if (slot.list == kEmpty) {
      slot = {key, position, kSingle};
      ++used_;
    } else if (slot.list == kSingle) {
      slot.list = static_cast<std::uint32_t>(overflow_.size());
      overflow_.push_back({slot.first, position});
    } else {
      overflow_[slot.list].push_back(position);
    }
    // Stop after the empty subset; (0 - 1) & held would start over at held.
    if (mask == 0) break;
  }
}

std::span<const std::uint32_t> ScopedPositions::find(FilterKey filter, std::uint64_t text) const {
  if (slots_.empty()) return {};
  const std::uint64_t key = combine(filter, text);
  for (std::size_t i = probe_start(key);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i].list == kEmpty) return {};
    if (slots_[i].key != key) continue;
    // The span points into slots_, so a later add that grows the table invalidates it.
    if (slots_[i].list == kSingle) return {&slots_[i].first, 1};
    return overflow_[slots_[i].list];
  }
}

void ScopedPositions::clear() {
  // With slots_ empty, find returns nothing and the next add grows back to 16 slots.
  slots_.clear();
  used_ = 0;
  overflow_.clear();
}

ScopeMembers::Key ScopeMembers::key(const ScopeIds& ids, unsigned mask) {
  Key k;
  k.mask = mask;
  if (mask & 1u) k.user_id = *ids.user_id;
  if (mask & 2u) k.agent_id = *ids.agent_id;
  if (mask & 4u) k.run_id = *ids.run_id;
  return k;
}

std::size_t ScopeMembers::KeyHash::operator()(const Key& k) const {
  return combine(combine(combine(k.mask, text_hash(k.user_id)), text_hash(k.agent_id)),
                 text_hash(k.run_id));
}

void ScopeMembers::add(const ScopeIds& record, std::uint32_t position) {
  const unsigned held = present(record);
  for (unsigned mask = held;; mask = (mask - 1) & held) {
    lists_[key(record, mask)].push_back(position);
    if (mask == 0) break;
  }
}

std::span<const std::uint32_t> ScopeMembers::find(const ScopeIds& filter) const {
  const auto it = lists_.find(key(filter, present(filter)));
  if (it == lists_.end()) return {};
  return it->second;
}

}  // namespace kolv::graph::detail
