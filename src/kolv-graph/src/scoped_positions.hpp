// ScopedPositions and ScopeMembers: the positions of records in an insertion-ordered list,
// found by key within the scope a filter names, so that a lookup costs what its matches cost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spread.hpp"

namespace kolv::graph::detail {

// The three ids a record is stored under, or that a filter names.
struct ScopeIds {
  const std::optional<std::string>& user_id;
  const std::optional<std::string>& agent_id;
  const std::optional<std::string>& run_id;

  template <class Record>
  static ScopeIds of(const Record& r) {
    return {r.user_id, r.agent_id, r.run_id};
  }
};

// Hash of one text; keys are built from these.
std::uint64_t text_hash(std::string_view text);

// A record is filed under its text hash combined with every subset of the ids it holds, and a
// filter looks up the one combination of the ids it gives: exactly the records whose ids
// include the filter's. Keys are hashes, so a list may also hold a rare stranger: callers
// confirm each position against the record. Positions must be added in ascending order, so
// every list is in store order and the first confirmed position is the earliest match.
class ScopedPositions {
 public:
  // The part of a key that a filter's ids make; compute once, look up many texts with it.
  using FilterKey = std::uint64_t;
  static FilterKey filter_key(const ScopeIds& filter);

  void add(std::uint64_t text, const ScopeIds& record, std::uint32_t position);
  std::span<const std::uint32_t> find(FilterKey filter, std::uint64_t text) const;
  void clear();

 private:
  // Open addressing with linear probing over a power-of-two table: one probe sequence per
  // lookup, which a node-based map would spend several cache misses on. Most keys hold one
  // position, kept in the slot itself; a longer list lives in `overflow_`.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kSingle = UINT32_MAX - 1;
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t first = 0;
    // kEmpty, kSingle, or the index of the key's list in `overflow_`.
    std::uint32_t list = kEmpty;
  };
  std::size_t probe_start(std::uint64_t key) const;
  void grow();

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<std::vector<std::uint32_t>> overflow_;
};

// The records in each scope, filed like ScopedPositions but under the ids themselves, so every
// position found is in the filter's scope and needs no confirming. Lists keep the order the
// positions were added in.
class ScopeMembers {
 public:
  void add(const ScopeIds& record, std::uint32_t position);
  std::span<const std::uint32_t> find(const ScopeIds& filter) const;
  void clear() { lists_.clear(); }

 private:
  // The ids a mask selects, an absent one as the empty text.
  struct Key {
    unsigned mask = 0;
    std::string user_id, agent_id, run_id;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  static Key key(const ScopeIds& ids, unsigned mask);

  std::unordered_map<Key, std::vector<std::uint32_t>, KeyHash> lists_;
};

}  // namespace kolv::graph::detail
