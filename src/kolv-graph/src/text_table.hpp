// TextTable: values keyed by short texts that outlive the table, with stable addresses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "spread.hpp"

namespace kolv::graph {

// Open addressing over a power-of-two table with an inline word-at-a-time hash, for lookups of
// a few short texts per document in hot loops. The keys are views: their texts must outlive
// the table.
template <class Value>
class TextTable {
 public:
  // The value of `text`, and whether it was just made (default-constructed, still to fill).
  std::pair<Value*, bool> find_or_add(std::string_view text) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    std::size_t i = hash(text) & (keys_.size() - 1);
    while (keys_[i].data() != nullptr) {
      if (keys_[i] == text) return {&values_[slot_[i]], false};
      i = (i + 1) & (keys_.size() - 1);
    }
    keys_[i] = text.data() != nullptr ? text : std::string_view("", 0);
    slot_[i] = values_.size();
    values_.emplace_back();
    ++used_;
    return {&values_[slot_[i]], true};
  }

 private:
  // Eight bytes per step: the keys are short, so a few multiplications cover one.
  static std::size_t hash(std::string_view text) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = text.size() * kMul;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + i, 8);
      h = (h ^ chunk) * kMul;
      h ^= h >> 32;
    }
    if (i < text.size()) {
      // The last eight bytes when there are that many (a fixed-size load), else byte by byte.
      std::uint64_t chunk = 0;
      if (text.size() >= 8) {
        std::memcpy(&chunk, text.data() + text.size() - 8, 8);
      } else {
        for (std::size_t k = 0; k < text.size(); ++k) {
          chunk |= std::uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
        }
      }
      h = (h ^ chunk) * kMul;
      h ^= h >> 32;
    }
    return static_cast<std::size_t>(detail::spread(h));
  }

  void grow() {
    std::vector<std::string_view> keys(std::max<std::size_t>(64, keys_.size() * 2));
    std::vector<std::size_t> slot(keys.size());
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (keys_[j].data() == nullptr) continue;
      std::size_t i = hash(keys_[j]) & (keys.size() - 1);
      while (keys[i].data() != nullptr) i = (i + 1) & (keys.size() - 1);
      keys[i] = keys_[j];
      slot[i] = slot_[j];
    }
    keys_ = std::move(keys);
    slot_ = std::move(slot);
  }

  std::vector<std::string_view> keys_;  // a null data pointer marks a free slot
  std::vector<std::size_t> slot_;
  std::deque<Value> values_;  // stable addresses while the table grows
  std::size_t used_ = 0;
};

}  // namespace kolv::graph
