/*
 * Builds the vector index named by config.provider. An empty or "flat" provider gives an in-memory
 * FlatIndex with cosine distance, "upstash" gives an Upstash index running on the given executor,
 * and any other name fails as a config error.
 */
#include "kolv/vector/index.hpp"

#include "flat.hpp"
#include "kolv/telemetry/trace.hpp"
#include "upstash.hpp"

namespace kolv::vector {

Result<std::shared_ptr<VectorIndex>> create_vector_index(const config::VectorConfig& config,
                                                         asio::any_io_executor executor) {
  // Compared byte for byte: "Flat" or " flat" name no provider.
  if (config.provider == "flat" || config.provider.empty()) {
    telemetry::event(0, telemetry::Level::Info, "kolv_vector", "using in-memory FlatIndex");
    return std::make_shared<FlatIndex>(DistanceMetric::Cosine);
  }
  // Both credentials are checked before anything is built, the URL first, so a config missing both
  // reports only the URL.
  if (config.provider == "upstash") {
    if (!config.upstash_url) return fail(KolvError::config("upstash_url is required"));
    if (!config.upstash_token) return fail(KolvError::config("upstash_token is required"));
    telemetry::event(0, telemetry::Level::Info, "kolv_vector", "using Upstash Vector", [&] {
      return telemetry::Fields{{"namespace", config.collection_name}};
    });
    return std::make_shared<UpstashVectorIndex>(*config.upstash_url, *config.upstash_token,
                                                config.collection_name, std::move(executor));
  }
  return fail(KolvError::config("unknown vector store provider: " + config.provider));
}

}  // namespace kolv::vector
