// The vector-index interface VectorIndex, its hit and entry records, and create_vector_index.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::vector {

struct VectorSearchResult {
  Uuid id;
  float score = 0.0f;
  Json metadata;  // a copy of the stored payload
};

struct StoredEntry {
  std::vector<float> vector;
  Json payload;
};

struct ListedEntry {
  Uuid id;
  Json payload;
};

// Safe for concurrent calls from many operations; no lock is held across a suspension.
class VectorIndex {
 public:
  virtual ~VectorIndex() = default;
  // Stores under `id`, replacing an entry already there whole.
  virtual Task<void> insert(Uuid id, std::span<const float> vector, Json payload) = 0;
  // At most `limit` hits passing `filter`, best first.
  virtual Task<std::vector<VectorSearchResult>> search(std::span<const float> query,
                                                       std::size_t limit,
                                                       const MemoryFilter* filter) = 0;
  // Removing an id that is not stored is no error.
  virtual Task<void> remove(const Uuid& id) = 0;
  // Fails with Not found "vector entry {id}" for an unknown id; given parts replace whole.
  virtual Task<void> update(const Uuid& id, std::optional<std::span<const float>> vector,
                            std::optional<Json> payload) = 0;
  virtual Task<std::optional<StoredEntry>> get(const Uuid& id) = 0;
  // Entries passing `filter`, ascending by id bytes; at most `limit` when given.
  virtual Task<std::vector<ListedEntry>> list(const MemoryFilter* filter,
                                              std::optional<std::size_t> limit) = 0;
  virtual Task<void> reset() = 0;
};

// Builds the index the `vector` section names: provider "flat" (or empty) or "upstash".
// Fails with a configuration error for an unknown provider or a missing Upstash setting.
// `executor` runs the HTTP transfers of a remote index; nothing is sent here.
Result<std::shared_ptr<VectorIndex>> create_vector_index(const config::VectorConfig& config,
                                                         asio::any_io_executor executor);

}  // namespace kolv::vector
