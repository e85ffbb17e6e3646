// MemoryEngineConfig: the configuration tree read from one JSON document, with its defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kolv/core/json.hpp"

namespace kolv::config {

std::string default_llm_provider();
std::string default_embedding_provider();
std::string default_vector_provider();
std::string default_graph_provider();
std::string default_collection();
std::string default_history_path();
std::string default_service_name();
std::string default_otlp_endpoint();
// The provider's default endpoint (HTTPS, path "/v1").
std::string default_openai_base_url();

struct LlmConfig {
  std::string provider = default_llm_provider();
  std::string base_url = default_openai_base_url();
  std::string api_key;
  std::string model = "gpt-4.1-nano";
  float temperature = 0.0f;
  std::uint32_t max_tokens = 1000;
};

struct EmbeddingConfig {
  std::string provider = default_embedding_provider();
  std::string base_url = default_openai_base_url();
  std::string api_key;
  std::string model = "text-embedding-3-small";
  std::size_t dims = 1536;
  std::optional<std::string> cache_dir;
};

struct VectorConfig {
  std::string provider = default_vector_provider();
  std::string collection_name = default_collection();
  std::size_t dims = 1536;
  std::optional<std::string> upstash_url;
  std::optional<std::string> upstash_token;
};

struct HistoryConfig {
  std::string db_path = default_history_path();
};

struct RerankerConfig {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  std::size_t top_k_multiplier = 3;
};

struct GraphConfig {
  std::string provider = default_graph_provider();
  std::optional<std::string> kuzu_db_path;
  std::optional<std::string> neo4j_url;
  std::optional<std::string> neo4j_username;
  std::optional<std::string> neo4j_password;
  std::optional<std::string> neo4j_database;
  std::optional<std::string> custom_prompt;
  std::optional<LlmConfig> llm;
};

struct TelemetryConfig {
  std::string otlp_endpoint = default_otlp_endpoint();
  std::string service_name = default_service_name();
};

struct MemoryEngineConfig {
  LlmConfig llm;
  EmbeddingConfig embedding;
  VectorConfig vector;
  HistoryConfig history;
  std::optional<RerankerConfig> reranker;
  std::optional<GraphConfig> graph;
  std::optional<TelemetryConfig> telemetry;
  std::optional<std::string> custom_fact_extraction_prompt;
  std::optional<std::string> custom_update_memory_prompt;
};

// The reader's error: `display()` is its message followed by " at line {} column {}".
using ConfigError = core::JsonError;

// Reads the whole configuration document: absent sections take their defaults, unknown keys are
// ignored, and the first error ends the reading.
std::expected<MemoryEngineConfig, ConfigError> read_engine_config(std::string_view json_text);
// Reads a telemetry section alone from its own document (used by the telemetry start-up).
std::expected<TelemetryConfig, ConfigError> read_telemetry_config(std::string_view json_text);

}  // namespace kolv::config
