#include <fmt/format.h>

#include <cmath>

#include "kolv/config/config.hpp"
#include "kolv/core/json_reader.hpp"

namespace kolv::config {

namespace {

using core::field;
using core::JsonCursor;
using core::optional_of;
using core::Presence;
using core::read_f32;
using core::read_record;
using core::read_string;
using core::read_u32;
using core::read_usize;
using core::ReadResult;
using core::RecordField;

constexpr auto kDefaulted = Presence::Defaulted;
constexpr auto kOptional = Presence::Optional;
constexpr auto kRequired = Presence::Required;

const auto read_text = [](JsonCursor& c) { return read_string(c); };
const auto read_optional_text = optional_of(read_text);
// A number beyond the 32-bit range would become an infinity, which reaches the provider as
// null: it is refused where it stands, named as written.
const auto read_float = [](JsonCursor& c) -> ReadResult<float> {
  const JsonCursor before = c;
  auto value = read_f32(c);
  if (!value || std::isfinite(*value)) return value;
  JsonCursor again = before;
  again.peek();
  auto number = again.scan_number();
  return std::unexpected(c.error(
      fmt::format("invalid value: {}, expected f32", JsonCursor::describe_number(number.value()))));
};
// A NUL byte would cut the text where the HTTP layer hands it to C: the request would go to a
// shorter URL or carry a truncated key. The error names the key, never the value.
auto address_or_key(std::string_view key) {
  return [key](JsonCursor& c) -> ReadResult<std::string> {
    auto text = read_string(c);
    if (!text) return text;
    if (const std::size_t nul = text->find('\0'); nul != std::string::npos)
      return std::unexpected(
          c.error(fmt::format("{} contains a NUL character at byte {}", key, nul)));
    return text;
  };
}

const auto read_uint32 = [](JsonCursor& c) { return read_u32(c); };
const auto read_size = [](JsonCursor& c) { return read_usize(c); };

// Field tables in declared order: the order of the array form and of missing-field checks.

ReadResult<LlmConfig> read_llm(JsonCursor& c) {
  static const std::vector<RecordField<LlmConfig>> fields = {
      field("provider", kDefaulted, &LlmConfig::provider, read_text),
      field("base_url", kRequired, &LlmConfig::base_url, address_or_key("base_url")),
      field("api_key", kRequired, &LlmConfig::api_key, address_or_key("api_key")),
      field("model", kRequired, &LlmConfig::model, read_text),
      field("temperature", kDefaulted, &LlmConfig::temperature, read_float),
      field("max_tokens", kDefaulted, &LlmConfig::max_tokens, read_uint32),
  };
  return read_record<LlmConfig>(c, "LlmConfig", fields);
}

ReadResult<EmbeddingConfig> read_embedding(JsonCursor& c) {
  static const std::vector<RecordField<EmbeddingConfig>> fields = {
      field("provider", kDefaulted, &EmbeddingConfig::provider, read_text),
      field("base_url", kRequired, &EmbeddingConfig::base_url, address_or_key("base_url")),
      field("api_key", kRequired, &EmbeddingConfig::api_key, address_or_key("api_key")),
      field("model", kRequired, &EmbeddingConfig::model, read_text),
      field("dims", kDefaulted, &EmbeddingConfig::dims, read_size),
      field("cache_dir", kOptional, &EmbeddingConfig::cache_dir, read_optional_text),
  };
  return read_record<EmbeddingConfig>(c, "EmbeddingConfig", fields);
}

ReadResult<VectorConfig> read_vector(JsonCursor& c) {
  static const std::vector<RecordField<VectorConfig>> fields = {
      field("provider", kDefaulted, &VectorConfig::provider, read_text),
      field("collection_name", kDefaulted, &VectorConfig::collection_name, read_text),
      field("dims", kDefaulted, &VectorConfig::dims, read_size),
      field("upstash_url", kOptional, &VectorConfig::upstash_url,
            optional_of(address_or_key("upstash_url"))),
      field("upstash_token", kOptional, &VectorConfig::upstash_token,
            optional_of(address_or_key("upstash_token"))),
  };
  return read_record<VectorConfig>(c, "VectorConfig", fields);
}

ReadResult<HistoryConfig> read_history(JsonCursor& c) {
  static const std::vector<RecordField<HistoryConfig>> fields = {
      field("db_path", kDefaulted, &HistoryConfig::db_path, read_text),
  };
  return read_record<HistoryConfig>(c, "HistoryConfig", fields);
}

ReadResult<RerankerConfig> read_reranker(JsonCursor& c) {
  static const std::vector<RecordField<RerankerConfig>> fields = {
      field("provider", kRequired, &RerankerConfig::provider, read_text),
      field("model", kOptional, &RerankerConfig::model, read_optional_text),
      field("api_key", kOptional, &RerankerConfig::api_key, optional_of(address_or_key("api_key"))),
      field("base_url", kOptional, &RerankerConfig::base_url,
            optional_of(address_or_key("base_url"))),
      field("top_k_multiplier", kDefaulted, &RerankerConfig::top_k_multiplier, read_size),
  };
  return read_record<RerankerConfig>(c, "RerankerConfig", fields);
}

ReadResult<GraphConfig> read_graph(JsonCursor& c) {
  static const std::vector<RecordField<GraphConfig>> fields = {
      field("provider", kDefaulted, &GraphConfig::provider, read_text),
      field("kuzu_db_path", kOptional, &GraphConfig::kuzu_db_path, read_optional_text),
      field("neo4j_url", kOptional, &GraphConfig::neo4j_url, read_optional_text),
      field("neo4j_username", kOptional, &GraphConfig::neo4j_username, read_optional_text),
      field("neo4j_password", kOptional, &GraphConfig::neo4j_password, read_optional_text),
      field("neo4j_database", kOptional, &GraphConfig::neo4j_database, read_optional_text),
      field("custom_prompt", kOptional, &GraphConfig::custom_prompt, read_optional_text),
      field("llm", kOptional, &GraphConfig::llm, optional_of(read_llm)),
  };
  return read_record<GraphConfig>(c, "GraphConfig", fields);
}

ReadResult<TelemetryConfig> read_telemetry(JsonCursor& c) {
  static const std::vector<RecordField<TelemetryConfig>> fields = {
      field("otlp_endpoint", kDefaulted, &TelemetryConfig::otlp_endpoint, read_text),
      field("service_name", kDefaulted, &TelemetryConfig::service_name, read_text),
  };
  return read_record<TelemetryConfig>(c, "TelemetryConfig", fields);
}

ReadResult<MemoryEngineConfig> read_engine(JsonCursor& c) {
  using M = MemoryEngineConfig;
  static const std::vector<RecordField<M>> fields = {
      field("llm", kDefaulted, &M::llm, read_llm),
      field("embedding", kDefaulted, &M::embedding, read_embedding),
      field("vector", kDefaulted, &M::vector, read_vector),
      field("history", kDefaulted, &M::history, read_history),
      field("reranker", kOptional, &M::reranker, optional_of(read_reranker)),
      field("graph", kOptional, &M::graph, optional_of(read_graph)),
      field("telemetry", kOptional, &M::telemetry, optional_of(read_telemetry)),
      field("custom_fact_extraction_prompt", kOptional, &M::custom_fact_extraction_prompt,
            read_optional_text),
      field("custom_update_memory_prompt", kOptional, &M::custom_update_memory_prompt,
            read_optional_text),
  };
  return read_record<M>(c, "MemoryEngineConfig", fields);
}

}  // namespace

std::expected<MemoryEngineConfig, ConfigError> read_engine_config(std::string_view json_text) {
  return core::read_document(json_text, read_engine);
}

std::expected<TelemetryConfig, ConfigError> read_telemetry_config(std::string_view json_text) {
  return core::read_document(json_text, read_telemetry);
}

}  // namespace kolv::config
