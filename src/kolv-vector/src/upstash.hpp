// UpstashVectorIndex: the vector index kept in the Upstash Vector REST service.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kolv/http/client.hpp"
#include "kolv/vector/index.hpp"

namespace kolv::vector {

// Holds only its settings and one pooled HTTP client; every operation asks the service.
// Search filters travel as the service's filter expression; list filters apply here.
class UpstashVectorIndex final : public VectorIndex {
 public:
  // Sends nothing and cannot fail; trailing "/" characters of `url` are dropped.
  UpstashVectorIndex(std::string url, std::string token, std::string ns,
                     asio::any_io_executor executor);

  const std::string& url() const { return url_; }
  const std::string& ns() const { return namespace_; }
  // "{url}/{path}" followed by "/{namespace}" (percent-encoded) when there is one.
  std::string endpoint(std::string_view path) const;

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

 private:
  // POSTs `body` and returns the value under "result" of a 2xx reply.
  Task<Json> post(std::string_view path, std::string body);
  Task<void> upsert(const Uuid& id, std::span<const float> vector, const Json& payload);

  std::string url_;
  std::string token_;
  std::string namespace_;
  std::unique_ptr<http::HttpClient> client_;
};

// A copy of `payload` without its top-level null values; other payloads are returned as is.
Json strip_nulls(const Json& payload);

// One URL path segment: every byte but unreserved characters is percent-encoded, and the dot
// segments "." and ".." are encoded whole so no URL parser can resolve them.
std::string encode_path_segment(std::string_view text);

}  // namespace kolv::vector
