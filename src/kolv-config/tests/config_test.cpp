#include "kolv/config/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kolv::config {
namespace {

std::string error_of(std::string_view text) {
  auto config = read_engine_config(text);
  if (config) return "accepted";
  return config.error().display();
}

MemoryEngineConfig read_ok(std::string_view text) {
  auto config = read_engine_config(text);
  EXPECT_TRUE(config) << text << ": " << config.error().display();
  return config ? *config : MemoryEngineConfig{};
}

void expect_default_llm(const LlmConfig& llm) {
  EXPECT_EQ(llm.provider, "openai");
  EXPECT_EQ(llm.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(llm.api_key, "");
  EXPECT_EQ(llm.model, "gpt-4.1-nano");
  EXPECT_EQ(llm.temperature, 0.0f);
  EXPECT_EQ(llm.max_tokens, 1000u);
}

void expect_defaults(const MemoryEngineConfig& c) {
  expect_default_llm(c.llm);
  EXPECT_EQ(c.embedding.provider, "openai");
  EXPECT_EQ(c.embedding.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.embedding.api_key, "");
  EXPECT_EQ(c.embedding.model, "text-embedding-3-small");
  EXPECT_EQ(c.embedding.dims, 1536u);
  EXPECT_EQ(c.embedding.cache_dir, std::nullopt);
  EXPECT_EQ(c.vector.provider, "flat");
  EXPECT_EQ(c.vector.collection_name, "kolv_memories");
  EXPECT_EQ(c.vector.dims, 1536u);
  EXPECT_EQ(c.vector.upstash_url, std::nullopt);
  EXPECT_EQ(c.vector.upstash_token, std::nullopt);
  EXPECT_EQ(c.history.db_path, "kolv_history.db");
  EXPECT_FALSE(c.reranker.has_value());
  EXPECT_FALSE(c.graph.has_value());
  EXPECT_FALSE(c.telemetry.has_value());
  EXPECT_EQ(c.custom_fact_extraction_prompt, std::nullopt);
  EXPECT_EQ(c.custom_update_memory_prompt, std::nullopt);
}

TEST(ConfigDefaults, DefaultFunctions) {
  EXPECT_EQ(default_llm_provider(), "openai");
  EXPECT_EQ(default_embedding_provider(), "openai");
  EXPECT_EQ(default_vector_provider(), "flat");
  EXPECT_EQ(default_graph_provider(), "flat");
  EXPECT_EQ(default_collection(), "kolv_memories");
  EXPECT_EQ(default_history_path(), "kolv_history.db");
  EXPECT_EQ(default_service_name(), "kolv");
  EXPECT_EQ(default_otlp_endpoint(), "http://localhost:4317");
  EXPECT_EQ(default_otlp_endpoint().size(), 21u);
  EXPECT_EQ(default_openai_base_url(), "https://api.openai.com/v1");
  const TelemetryConfig telemetry;
  EXPECT_EQ(telemetry.otlp_endpoint, "http://localhost:4317");
  EXPECT_EQ(telemetry.service_name, "kolv");
}

TEST(ConfigDefaults, EmptyDocumentGivesTheDefaultTree) {
  expect_defaults(MemoryEngineConfig{});
  expect_defaults(read_ok("{}"));
  expect_defaults(read_ok(" \n\t{ }\r\n "));
}

TEST(ConfigReader, GivenSections) {
  auto c = read_ok(R"({"llm": {"base_url": "u", "api_key": "", "model": "m"}})");
  EXPECT_EQ(c.llm.provider, "openai");
  EXPECT_EQ(c.llm.base_url, "u");
  EXPECT_EQ(c.llm.model, "m");
  EXPECT_EQ(c.llm.temperature, 0.0f);
  EXPECT_EQ(c.llm.max_tokens, 1000u);

  c = read_ok(R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 1}})");
  EXPECT_EQ(c.llm.temperature, 1.0f);
  c = read_ok(R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 0.7}})");
  EXPECT_EQ(c.llm.temperature, 0.7f);
  c = read_ok(
      R"({"llm": {"base_url": "u", "api_key": "k", "model": "m", "max_tokens": 4294967295}})");
  EXPECT_EQ(c.llm.max_tokens, 4294967295u);

  c = read_ok(R"({"reranker": {"provider": "cohere"}})");
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->provider, "cohere");
  EXPECT_EQ(c.reranker->top_k_multiplier, 3u);
  EXPECT_EQ(c.reranker->model, std::nullopt);
  EXPECT_EQ(c.reranker->api_key, std::nullopt);
  EXPECT_EQ(c.reranker->base_url, std::nullopt);

  c = read_ok(R"({"graph": {}})");
  ASSERT_TRUE(c.graph);
  EXPECT_EQ(c.graph->provider, "flat");
  EXPECT_EQ(c.graph->llm, std::nullopt);
  EXPECT_EQ(c.graph->neo4j_url, std::nullopt);
  EXPECT_EQ(c.graph->custom_prompt, std::nullopt);

  c = read_ok(R"({"telemetry": {"service_name": "svc"}})");
  ASSERT_TRUE(c.telemetry);
  EXPECT_EQ(c.telemetry->otlp_endpoint, "http://localhost:4317");
  EXPECT_EQ(c.telemetry->service_name, "svc");

  // An empty prompt counts as given.
  c = read_ok(R"({"custom_fact_extraction_prompt": "", "custom_update_memory_prompt": "u"})");
  EXPECT_EQ(c.custom_fact_extraction_prompt, "");
  EXPECT_EQ(c.custom_update_memory_prompt, "u");
}

TEST(ConfigReader, EveryKeyOfEverySection) {
  auto c = read_ok(R"({
    "llm": {"provider": "p1", "base_url": "b1", "api_key": "k1", "model": "m1",
            "temperature": 0.25, "max_tokens": 7},
    "embedding": {"provider": "p2", "base_url": "b2", "api_key": "k2", "model": "m2",
                  "dims": 3, "cache_dir": "/c"},
    "vector": {"provider": "upstash", "collection_name": "col", "dims": 4,
               "upstash_url": "https://v", "upstash_token": "t"},
    "history": {"db_path": ":memory:"},
    "reranker": {"provider": "llm", "model": "rm", "api_key": "rk", "base_url": "rb",
                 "top_k_multiplier": 0},
    "graph": {"provider": "neo4j", "kuzu_db_path": "kz", "neo4j_url": "bolt://h",
              "neo4j_username": "un", "neo4j_password": "pw", "neo4j_database": "db",
              "custom_prompt": "cp",
              "llm": {"base_url": "gb", "api_key": "gk", "model": "gm"}},
    "telemetry": {"otlp_endpoint": "http://collector:4317", "service_name": "s"},
    "custom_fact_extraction_prompt": "facts",
    "custom_update_memory_prompt": "update"
  })");
  EXPECT_EQ(c.llm.provider, "p1");
  EXPECT_EQ(c.llm.base_url, "b1");
  EXPECT_EQ(c.llm.api_key, "k1");
  EXPECT_EQ(c.llm.model, "m1");
  EXPECT_EQ(c.llm.temperature, 0.25f);
  EXPECT_EQ(c.llm.max_tokens, 7u);
  EXPECT_EQ(c.embedding.provider, "p2");
  EXPECT_EQ(c.embedding.base_url, "b2");
  EXPECT_EQ(c.embedding.api_key, "k2");
  EXPECT_EQ(c.embedding.model, "m2");
  EXPECT_EQ(c.embedding.dims, 3u);
  EXPECT_EQ(c.embedding.cache_dir, "/c");
  EXPECT_EQ(c.vector.provider, "upstash");
  EXPECT_EQ(c.vector.collection_name, "col");
  EXPECT_EQ(c.vector.dims, 4u);
  EXPECT_EQ(c.vector.upstash_url, "https://v");
  EXPECT_EQ(c.vector.upstash_token, "t");
  EXPECT_EQ(c.history.db_path, ":memory:");
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->provider, "llm");
  EXPECT_EQ(c.reranker->model, "rm");
  EXPECT_EQ(c.reranker->api_key, "rk");
  EXPECT_EQ(c.reranker->base_url, "rb");
  EXPECT_EQ(c.reranker->top_k_multiplier, 0u);
  ASSERT_TRUE(c.graph);
  EXPECT_EQ(c.graph->provider, "neo4j");
  EXPECT_EQ(c.graph->kuzu_db_path, "kz");
  EXPECT_EQ(c.graph->neo4j_url, "bolt://h");
  EXPECT_EQ(c.graph->neo4j_username, "un");
  EXPECT_EQ(c.graph->neo4j_password, "pw");
  EXPECT_EQ(c.graph->neo4j_database, "db");
  EXPECT_EQ(c.graph->custom_prompt, "cp");
  ASSERT_TRUE(c.graph->llm);
  EXPECT_EQ(c.graph->llm->provider, "openai");
  EXPECT_EQ(c.graph->llm->base_url, "gb");
  EXPECT_EQ(c.graph->llm->model, "gm");
  ASSERT_TRUE(c.telemetry);
  EXPECT_EQ(c.telemetry->otlp_endpoint, "http://collector:4317");
  EXPECT_EQ(c.telemetry->service_name, "s");
  EXPECT_EQ(c.custom_fact_extraction_prompt, "facts");
  EXPECT_EQ(c.custom_update_memory_prompt, "update");
}

TEST(ConfigReader, MissingRequiredKeys) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {R"({"llm": {"model": "m"}})", "missing field `base_url` at line 1 column 22"},
      {R"({"llm": {}})", "missing field `base_url` at line 1 column 10"},
      {R"({"llm": {"base_url": "u"}})", "missing field `api_key` at line 1 column 25"},
      {R"({"llm": {"base_url": "u", "api_key": "k"}})",
       "missing field `model` at line 1 column 41"},
      {R"({"embedding": {"api_key": "k", "model": "m"}})",
       "missing field `base_url` at line 1 column 44"},
      {R"({"embedding": {"base_url": "u", "model": "m"}})",
       "missing field `api_key` at line 1 column 45"},
      {R"({"embedding": {"base_url": "u", "api_key": "k"}})",
       "missing field `model` at line 1 column 47"},
      {R"({"reranker": {}})", "missing field `provider` at line 1 column 15"},
      {R"({"reranker": {"model": "rerank-v3.5"}})", "missing field `provider` at line 1 column 37"},
      {R"({"graph": {"llm": {"model": "m"}}})", "missing field `base_url` at line 1 column 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

TEST(ConfigReader, NullValues) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case errors[] = {
      {R"({"llm": null})", "invalid type: null, expected struct LlmConfig at line 1 column 12"},
      {R"({"embedding": null})",
       "invalid type: null, expected struct EmbeddingConfig at line 1 column 18"},
      {R"({"vector": null})",
       "invalid type: null, expected struct VectorConfig at line 1 column 15"},
      {R"({"history": null})",
       "invalid type: null, expected struct HistoryConfig at line 1 column 16"},
      {R"({"vector": {"provider": null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"history": {"db_path": null}})",
       "invalid type: null, expected a string at line 1 column 28"},
      {R"({"llm": {"base_url": "u", "api_key": "k", "model": "m", "temperature": null}})",
       "invalid type: null, expected f32 at line 1 column 75"},
      {R"({"llm": {"base_url": "u", "api_key": "k", "model": "m", "max_tokens": null}})",
       "invalid type: null, expected u32 at line 1 column 74"},
      {R"({"vector": {"dims": null}})", "invalid type: null, expected usize at line 1 column 24"},
      {R"({"reranker": {"provider": "c", "top_k_multiplier": null}})",
       "invalid type: null, expected usize at line 1 column 55"},
      {R"({"telemetry": {"service_name": null}})",
       "invalid type: null, expected a string at line 1 column 35"},
      {R"({"llm": {"base_url": null, "api_key": "k", "model": "m"}})",
       "invalid type: null, expected a string at line 1 column 25"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(c.text), c.display) << c.text;

  // Null means absent for the optional sections, texts and the graph's own LLM.
  auto c = read_ok(R"({"reranker": null, "graph": null, "telemetry": null,
      "custom_fact_extraction_prompt": null, "custom_update_memory_prompt": null})");
  expect_defaults(c);
  c = read_ok(R"({"embedding": {"base_url": "u", "api_key": "k", "model": "m", "cache_dir": null},
      "vector": {"upstash_url": null, "upstash_token": null},
      "graph": {"llm": null, "neo4j_url": null, "custom_prompt": null, "kuzu_db_path": null},
      "reranker": {"provider": "cohere", "model": null, "api_key": null, "base_url": null}})");
  EXPECT_EQ(c.embedding.cache_dir, std::nullopt);
  EXPECT_EQ(c.vector.upstash_url, std::nullopt);
  ASSERT_TRUE(c.graph);
  EXPECT_EQ(c.graph->llm, std::nullopt);
  EXPECT_EQ(c.graph->neo4j_url, std::nullopt);
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->model, std::nullopt);
}

TEST(ConfigReader, DuplicateKeys) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {R"({"vector": {"provider": "flat", "provider": "upstash"}})",
       "duplicate field `provider` at line 1 column 42"},
      {R"({"reranker": null, "reranker": {"provider": "cohere"}})",
       "duplicate field `reranker` at line 1 column 29"},
      {R"({"history": {}, "history": {}})", "duplicate field `history` at line 1 column 25"},
      {R"({"graph": {"llm": {"base_url": "u", "base_url": "v"}}})",
       "duplicate field `base_url` at line 1 column 46"},
      {R"({"custom_update_memory_prompt": "a", "custom_update_memory_prompt": "b"})",
       "duplicate field `custom_update_memory_prompt` at line 1 column 66"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
  // Repeated unknown keys are skipped like any unknown key.
  expect_defaults(read_ok(R"({"x": 1, "x": 2})"));
}

TEST(ConfigReader, WrongTypes) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "max_tokens": 1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 72"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "max_tokens": -1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 71"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "max_tokens": 4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 79"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": "hot"}})",
       "invalid type: string \"hot\", expected f32 at line 1 column 75"},
      {R"({"llm": {"base_url": 5}})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"llm": {"base_url": true}})",
       "invalid type: boolean `true`, expected a string at line 1 column 25"},
      {R"({"llm": {"base_url": [1]}})",
       "invalid type: sequence, expected a string at line 1 column 21"},
      {R"({"llm": {"base_url": {"a": 1}}})",
       "invalid type: map, expected a string at line 1 column 21"},
      {R"({"vector": {"dims": -3}})",
       "invalid value: integer `-3`, expected usize at line 1 column 22"},
      {R"({"vector": {"dims": 2.5}})",
       "invalid type: floating point `2.5`, expected usize at line 1 column 23"},
      {R"({"reranker": {"provider": "c", "top_k_multiplier": "3"}})",
       "invalid type: string \"3\", expected usize at line 1 column 54"},
      {R"({"llm": "openai"})",
       "invalid type: string \"openai\", expected struct LlmConfig at line 1 column 16"},
      {R"({"embedding": 5})",
       "invalid type: integer `5`, expected struct EmbeddingConfig at line 1 column 15"},
      {R"({"graph": true})",
       "invalid type: boolean `true`, expected struct GraphConfig at line 1 column 14"},
      {R"({"graph": {"llm": 1}})",
       "invalid type: integer `1`, expected struct LlmConfig at line 1 column 19"},
      {R"({"reranker": "cohere"})",
       "invalid type: string \"cohere\", expected struct RerankerConfig at line 1 column 21"},
      {R"({"telemetry": false})",
       "invalid type: boolean `false`, expected struct TelemetryConfig at line 1 column 19"},
      {R"({"custom_update_memory_prompt": 1})",
       "invalid type: integer `1`, expected a string at line 1 column 33"},
      {"5", "invalid type: integer `5`, expected struct MemoryEngineConfig at line 1 column 1"},
      {"null", "invalid type: null, expected struct MemoryEngineConfig at line 1 column 4"},
      {"\"{}\"",
       "invalid type: string \"{}\", expected struct MemoryEngineConfig at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

// Values the reader could hold but that would reach a service changed: a number the 32-bit
// field turns into infinity (sent as null), a text that C would cut at its NUL byte.
TEST(ConfigReader, ValuesThatWouldNotReachTheServiceIntact) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 1e39}})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 74"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": -1e39}})",
       "invalid value: floating point `-1e39`, expected f32 at line 1 column 75"},
      {R"({"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 1000000000000000000000000000000000000000}})",
       "invalid value: floating point `1e39`, expected f32 at line 1 column 110"},
      {R"({"graph": {"llm": {"base_url": "u", "api_key": "", "model": "m", "temperature": 4e38}}})",
       "invalid value: floating point `4e38`, expected f32 at line 1 column 84"},
      {R"({"llm": {"base_url": "http://h\u0000.evil/v1", "api_key": "", "model": "m"}})",
       "base_url contains a NUL character at byte 8 at line 1 column 45"},
      {R"({"llm": {"base_url": "u", "api_key": "sk-\u0000secret", "model": "m"}})",
       "api_key contains a NUL character at byte 3 at line 1 column 54"},
      {R"({"embedding": {"base_url": "\u0000", "api_key": "", "model": "m"}})",
       "base_url contains a NUL character at byte 0 at line 1 column 35"},
      {R"({"embedding": {"base_url": "u", "api_key": "k\u0000", "model": "m"}})",
       "api_key contains a NUL character at byte 1 at line 1 column 52"},
      {R"({"vector": {"upstash_url": "https://x\u0000y"}})",
       "upstash_url contains a NUL character at byte 9 at line 1 column 45"},
      {R"({"vector": {"upstash_token": "t\u0000k"}})",
       "upstash_token contains a NUL character at byte 1 at line 1 column 39"},
      {R"({"reranker": {"provider": "llm", "base_url": "u\u0000"}})",
       "base_url contains a NUL character at byte 1 at line 1 column 54"},
      {R"({"reranker": {"provider": "cohere", "api_key": "\u0000key"}})",
       "api_key contains a NUL character at byte 0 at line 1 column 58"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;

  // The float range itself, and other control characters, are kept.
  auto c = read_ok(R"({"llm": {"base_url": "u\u0001", "api_key": "k\t", "model": "m",
      "temperature": -3.4028234e38}})");
  EXPECT_EQ(c.llm.temperature, -3.4028234e38f);
  EXPECT_EQ(c.llm.base_url, "u\x01");
  EXPECT_EQ(c.llm.api_key, "k\t");
}

TEST(ConfigReader, MalformedDocuments) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"llm": )", "EOF while parsing a value at line 1 column 8"},
      {R"({"llm" {}})", "expected `:` at line 1 column 8"},
      {R"({"history": {"db_path": "a",}})", "trailing comma at line 1 column 29"},
      {R"({"history": {"db_path": "a" "b"}})", "expected `,` or `}` at line 1 column 29"},
      {R"({"history": {"db_path": "\ud800"}})", "unexpected end of hex escape at line 1 column 32"},
      {R"({"x": tru})", "expected ident at line 1 column 10"},
      {R"({"x": [1, 2,]})", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

TEST(ConfigReader, UnknownKeysAreIgnoredAtAnyLevel) {
  auto c = read_ok(
      R"({"unknown": [1, 2, {"x": null}], "history": {"db_path": ":memory:", "extra": 5}})");
  EXPECT_EQ(c.history.db_path, ":memory:");
  // Key names are case-sensitive: an upper-case section is unknown and the defaults apply.
  c = read_ok(R"({"LLM": {"model": "other"}, "llm ": 5})");
  expect_default_llm(c.llm);
  c = read_ok(
      R"({"graph": {"llm": {"base_url": "u", "api_key": "k", "model": "m", "x": {"y": [[]]}},
      "Provider": 1}, "reranker": {"provider": "cohere", "extra": {"provider": 5}}})");
  ASSERT_TRUE(c.graph && c.graph->llm);
  EXPECT_EQ(c.graph->llm->model, "m");
  EXPECT_EQ(c.graph->provider, "flat");
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->provider, "cohere");
}

TEST(ConfigReader, NestingLimitCoversSkippedValues) {
  auto doc = [](std::size_t depth) {
    return "{\"x\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(error_of(doc(127)), "accepted");  // 128 levels with the document itself
  EXPECT_EQ(error_of(doc(128)), "recursion limit exceeded at line 1 column 134");
  EXPECT_EQ(error_of("{\"x\": " + std::string(100000, '[')),
            "recursion limit exceeded at line 1 column 134");
  // Inside a section the section's own level counts too.
  const std::string in_history = "{\"history\": {\"x\": " + std::string(127, '[');
  EXPECT_EQ(error_of(in_history), "recursion limit exceeded at line 1 column 145");
}

TEST(ConfigReader, ArrayForms) {
  auto c = read_ok(R"([["p", "b", "k", "m"], ["p2", "b2", "k2", "m2", 8, null],
      ["flat", "col", 3, null, null], [":memory:"], ["cohere", null, null, null],
      ["flat", null, null, null, null, null, null, null], [], null, "update"])");
  EXPECT_EQ(c.llm.provider, "p");
  EXPECT_EQ(c.llm.model, "m");
  EXPECT_EQ(c.llm.temperature, 0.0f);
  EXPECT_EQ(c.llm.max_tokens, 1000u);
  EXPECT_EQ(c.embedding.dims, 8u);
  EXPECT_EQ(c.vector.collection_name, "col");
  EXPECT_EQ(c.history.db_path, ":memory:");
  ASSERT_TRUE(c.reranker);
  EXPECT_EQ(c.reranker->top_k_multiplier, 3u);
  ASSERT_TRUE(c.graph);
  EXPECT_EQ(c.graph->provider, "flat");
  ASSERT_TRUE(c.telemetry);
  EXPECT_EQ(c.telemetry->service_name, "kolv");
  EXPECT_EQ(c.custom_fact_extraction_prompt, std::nullopt);
  EXPECT_EQ(c.custom_update_memory_prompt, "update");

  // Array and object forms mix freely.
  c = read_ok(R"({"llm": ["p", "b", "k", "m", 0.5, 9], "history": []})");
  EXPECT_EQ(c.llm.temperature, 0.5f);
  EXPECT_EQ(c.llm.max_tokens, 9u);
  EXPECT_EQ(c.history.db_path, "kolv_history.db");

  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"[]",
       "invalid length 4, expected struct MemoryEngineConfig with 9 elements at line 1 column 2"},
      {R"([["p", "b", "k", "m"]])",
       "invalid length 4, expected struct MemoryEngineConfig with 9 elements at line 1 column 22"},
      {R"([["p", "b", "k", "m"], ["p", "b", "k", "m", 1, null], {}, {}, null, null])",
       "invalid length 6, expected struct MemoryEngineConfig with 9 elements at line 1 column 73"},
      {R"([["p", "b", "k", "m"], ["p", "b", "k", "m", 1, null], {}, {}, null, null, null, null, null, 1])",
       "trailing characters at line 1 column 93"},
      // A given section inside the array form still needs its required keys.
      {"[{}]", "missing field `base_url` at line 1 column 3"},
      {R"({"llm": ["p", "b"]})",
       "invalid length 2, expected struct LlmConfig with 6 elements at line 1 column 18"},
      {R"({"llm": []})",
       "invalid length 1, expected struct LlmConfig with 6 elements at line 1 column 10"},
      {R"({"llm": ["p", "b", "k", "m", 0, 1, 2]})", "trailing characters at line 1 column 36"},
      {R"({"embedding": ["p", "b", "k", "m"]})",
       "invalid length 5, expected struct EmbeddingConfig with 6 elements at line 1 column 34"},
      {R"({"vector": ["flat"]})",
       "invalid length 3, expected struct VectorConfig with 5 elements at line 1 column 19"},
      {R"({"reranker": []})",
       "invalid length 0, expected struct RerankerConfig with 5 elements at line 1 column 15"},
      {R"({"reranker": ["cohere"]})",
       "invalid length 1, expected struct RerankerConfig with 5 elements at line 1 column 23"},
      {R"({"graph": []})",
       "invalid length 1, expected struct GraphConfig with 8 elements at line 1 column 12"},
      {R"({"history": ["a", "b"]})", "trailing characters at line 1 column 19"},
      {R"({"telemetry": ["e", "s", "x"]})", "trailing characters at line 1 column 26"},
      {R"({"llm": ["p", 1]})", "invalid type: integer `1`, expected a string at line 1 column 15"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;
}

TEST(ConfigReader, LinesAndColumnsInMultiLineDocuments) {
  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {"{\n  \"llm\": {\n    \"model\": \"m\"\n  }\n}",
       "missing field `base_url` at line 4 column 3"},
      {"{\n  \"llm\": null\n}",
       "invalid type: null, expected struct LlmConfig at line 2 column 13"},
      {"{\n\t\"vector\": {\n\t\t\"dims\": \"x\"\n\t}\n}",
       "invalid type: string \"x\", expected usize at line 3 column 13"},
      {"{\r\n\"history\": {\"db_path\": 1}\r\n}",
       "invalid type: integer `1`, expected a string at line 2 column 24"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"{\n\"history\": {\"db_path\": \"a\",\n\"db_path\": \"b\"}}",
       "duplicate field `db_path` at line 3 column 9"},
      {"\n\n", "EOF while parsing a value at line 3 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.display) << c.text;

  auto error = read_engine_config("{\n  \"llm\": {}\n}").error();
  EXPECT_EQ(error.message, "missing field `base_url`");
  EXPECT_EQ(error.line, 2u);
  EXPECT_EQ(error.column, 11u);
}

TEST(TelemetryConfigReader, OwnDocument) {
  auto t = read_telemetry_config("{}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->otlp_endpoint, "http://localhost:4317");
  EXPECT_EQ(t->service_name, "kolv");

  t = read_telemetry_config(R"({"otlp_endpoint": "http://c:4317", "other": [1]})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->otlp_endpoint, "http://c:4317");
  EXPECT_EQ(t->service_name, "kolv");

  struct Case {
    const char* text;
    const char* display;
  };
  const Case cases[] = {
      {R"({"service_name": "a", "service_name": "b"})",
       "duplicate field `service_name` at line 1 column 36"},
      {R"({"otlp_endpoint": 4317})",
       "invalid type: integer `4317`, expected a string at line 1 column 22"},
      {R"({"service_name": null})", "invalid type: null, expected a string at line 1 column 21"},
      {"null", "invalid type: null, expected struct TelemetryConfig at line 1 column 4"},
      {"{} 1", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_telemetry_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.display) << c.text;
  }
}

}  // namespace
}  // namespace kolv::config
