// EngineFixture: an engine whose chat and embedding clients talk to the scripted local
// OpenAI-compatible peer, with an in-memory history and the flat vector index.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolv/core/id.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::store::testing {

inline constexpr const char* kChatPath = "/v1/chat/completions";
inline constexpr const char* kEmbedPath = "/v1/embeddings";

// One peer and one runtime for the whole test program: starting them per test costs more than
// the tests themselves. Every test resets the peer first.
inline http::testing::OpenAiPeer& shared_peer() {
  static http::testing::OpenAiPeer peer;
  return peer;
}

inline runtime::Runtime& shared_runtime() {
  static std::shared_ptr<runtime::Runtime> rt = *runtime::Runtime::start(4);
  return *rt;
}

template <class T>
Result<T> run(Task<T> task) {
  return runtime::block_on(shared_runtime(), std::move(task));
}

// The JSON text of a string, as request bodies write it.
inline std::string quoted(const std::string& s) {
  return Json(s).dump();
}

// The body the chat client sends for `messages` (role, content) with the engine's defaults.
inline std::string chat_body(const std::vector<std::pair<std::string, std::string>>& messages,
                             bool json_reply) {
  std::string body = R"({"model":"chat-model","messages":[)";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) body += ',';
    body += R"({"role":)" + quoted(messages[i].first) + R"(,"content":)" +
            quoted(messages[i].second) + "}";
  }
  body += R"(],"temperature":0.0,"max_tokens":1000)";
  if (json_reply) body += R"(,"response_format":{"type":"json_object"})";
  return body + "}";
}

inline std::string embed_body(const std::vector<std::string>& texts) {
  std::string body = R"({"model":"embed-model","input":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    body += quoted(texts[i]);
  }
  return body + "]}";
}

class EngineFixture : public ::testing::Test {
 protected:
  // More dimensions than the peer's default keep unrelated test texts apart.
  void SetUp() override {
    peer().reset();
    peer().configure(Json{{"dims", 64}});
  }

  static http::testing::OpenAiPeer& peer() { return shared_peer(); }

  config::MemoryEngineConfig base_config() const {
    config::MemoryEngineConfig config;
    config.llm.base_url = peer().url("/v1");
    config.llm.api_key = "chat-key";
    config.llm.model = "chat-model";
    config.embedding.base_url = peer().url("/v1");
    config.embedding.api_key = "embed-key";
    config.embedding.model = "embed-model";
    config.history.db_path = ":memory:";
    return config;
  }

  // Handles to services behind an engine, held weakly so the engine alone owns them.
  struct ServiceHandles {
    std::weak_ptr<vector::VectorIndex> vector_index;
    std::weak_ptr<llm::LlmClient> llm;
    std::weak_ptr<graph::GraphStore> graph_store;
    std::weak_ptr<llm::LlmClient> graph_llm;
  };

  // Builds the services first and keeps handles to them, so that tests can seed and read the
  // index and the graph behind the engine.
  std::shared_ptr<MemoryEngine> make_engine(config::MemoryEngineConfig config) {
    auto services = run(create_services(config));
    EXPECT_TRUE(services) << services.error().display();
    if (!services) return nullptr;
    ServiceHandles handles{services->vector_index, services->llm, services->graph_store,
                           services->graph_llm};
    auto engine = MemoryEngine::create(std::move(config), std::move(*services));
    handles_.insert_or_assign(engine.get(), std::move(handles));
    return engine;
  }
  std::shared_ptr<MemoryEngine> make_engine() { return make_engine(base_config()); }

  // Chat replies, served in order to the next chat requests.
  void script_chat(const std::vector<std::string>& contents) {
    Json replies = Json::array();
    for (const auto& c : contents) replies.push_back(Json{{"content", c}});
    peer().script(kChatPath, replies);
  }

  // The recorded requests to `path`, in arrival order.
  std::vector<Json> requests_to(const std::string& path) {
    std::vector<Json> out;
    for (auto& r : peer().requests()) {
      if (r.at("path") == path) out.push_back(r);
    }
    return out;
  }

  // The vector index of an engine made by make_engine, for as long as the engine holds it.
  std::shared_ptr<vector::VectorIndex> index_of(const MemoryEngine& engine) {
    auto index = handles_.at(&engine).vector_index.lock();
    EXPECT_TRUE(index);
    return index;
  }

  // The services of an engine made by make_engine, while the engine holds them.
  const ServiceHandles& services_of(const MemoryEngine& engine) { return handles_.at(&engine); }

  std::vector<float> embedding_of(const std::string& text) { return peer().embed({text}).at(0); }

  // Stores a memory directly in the index, with the peer's embedding of its text unless a
  // vector is given.
  Uuid seed(MemoryEngine& engine, Json payload, std::optional<std::vector<float>> vector = {}) {
    const Uuid id = core::new_memory_id();
    const auto v = vector ? *vector : embedding_of(payload.at("text").get<std::string>());
    auto inserted = run(index_of(engine)->insert(id, v, std::move(payload)));
    EXPECT_TRUE(inserted) << inserted.error().display();
    return id;
  }

  Json stored_payload(MemoryEngine& engine, const Uuid& id) {
    auto got = run(index_of(engine)->get(id));
    EXPECT_TRUE(got && *got);
    return got && *got ? (*got)->payload : Json();
  }

  std::vector<MemoryEvent> history_of(MemoryEngine& engine, const Uuid& id) {
    auto events = run(engine.history(id));
    EXPECT_TRUE(events) << events.error().display();
    return events ? *events : std::vector<MemoryEvent>{};
  }

  // Events with `message` captured by `capture`.
  static std::vector<telemetry::EventRecord> events_named(const telemetry::ScopedCapture& capture,
                                                          std::string_view message) {
    std::vector<telemetry::EventRecord> out;
    for (auto& e : capture->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::map<const MemoryEngine*, ServiceHandles> handles_;
};

// The events of the engine and its pipeline (not those the services log), in order.
inline std::vector<telemetry::EventRecord> store_events(const telemetry::ScopedCapture& capture) {
  std::vector<telemetry::EventRecord> out;
  for (auto& e : capture->events()) {
    if (e.target.starts_with("kolv_store::")) out.push_back(e);
  }
  return out;
}

// Spans named `name` captured by `capture`.
inline std::vector<telemetry::SpanRecord> spans_named(const telemetry::ScopedCapture& capture,
                                                      std::string_view name) {
  std::vector<telemetry::SpanRecord> out;
  for (auto& s : capture->spans()) {
    if (s.name == name) out.push_back(s);
  }
  return out;
}

// The value of a captured field, for comparisons.
inline telemetry::FieldValue field(const telemetry::EventRecord& e, std::string_view name) {
  for (const auto& f : e.fields) {
    if (f.name == name) return f.value;
  }
  return std::monostate{};
}

inline telemetry::FieldValue field(const telemetry::SpanRecord& s, std::string_view name) {
  for (const auto& f : s.fields) {
    if (f.name == name) return f.value;
  }
  return std::monostate{};
}

}  // namespace kolv::store::testing
