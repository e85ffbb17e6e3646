// FlatIndex: the in-process vector index, kept in memory and searched by brute force.
#pragma once

#include <memory>

#include "kolv/vector/distance.hpp"
#include "kolv/vector/index.hpp"

namespace kolv::vector {

// Every operation completes without suspending. One reader-writer lock guards the entries:
// search, get and list share it, the writers take it alone. An exception escaping a writer
// poisons the index: every later call fails with "poisoned lock: another task failed inside".
// A search or list whose filter names a scope id reads only the vectors of the slabs holding
// it (a user's own, or the one small scopes share). Hits of equal score come back in the order
// their entries were stored in, a removal moving the last entry of that vector length into
// the gap.
class FlatIndex final : public VectorIndex {
 public:
  explicit FlatIndex(DistanceMetric metric = DistanceMetric::Cosine);
  ~FlatIndex() override;
  FlatIndex(const FlatIndex&) = delete;
  FlatIndex& operator=(const FlatIndex&) = delete;

  DistanceMetric metric() const { return metric_; }

  Task<void> insert(Uuid id, std::span<const float> vector, Json payload) override;
  Task<std::vector<VectorSearchResult>> search(std::span<const float> query, std::size_t limit,
                                               const MemoryFilter* filter) override;
  Task<void> remove(const Uuid& id) override;
  Task<void> update(const Uuid& id, std::optional<std::span<const float>> vector,
                    std::optional<Json> payload) override;
  Task<std::optional<StoredEntry>> get(const Uuid& id) override;
  Task<std::vector<ListedEntry>> list(const MemoryFilter* filter,
                                      std::optional<std::size_t> limit) override;
  Task<void> reset() override;

  // The same operations run synchronously on the calling thread.
  Result<void> insert_now(Uuid id, std::span<const float> vector, Json payload);
  Result<std::vector<VectorSearchResult>> search_now(std::span<const float> query,
                                                     std::size_t limit,
                                                     const MemoryFilter* filter) const;
  Result<void> remove_now(const Uuid& id);
  Result<void> update_now(const Uuid& id, std::optional<std::span<const float>> vector,
                          std::optional<Json> payload);
  Result<std::optional<StoredEntry>> get_now(const Uuid& id) const;
  Result<std::vector<ListedEntry>> list_now(const MemoryFilter* filter,
                                            std::optional<std::size_t> limit) const;
  Result<void> reset_now();

 private:
  struct Store;
  DistanceMetric metric_;
  std::unique_ptr<Store> store_;
};

}  // namespace kolv::vector
