// Engine construction: the order of the parts, their failures and the closing event.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

// Each test gets a temporary directory named by the process id and a fresh id, so concurrent runs
// never share files.
class Construction : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    dir = std::filesystem::temp_directory_path() /
          ("kolv-engine-" + std::to_string(::getpid()) + "-" + core::new_memory_id().to_string());
    std::filesystem::create_directories(dir);
  }
  // Removes the directory together with every history file the engines wrote.
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
};

TEST_F(Construction, LogsWhatItBuilt) {
  // Construction runs once without and once with a reranker, and only the reranker flag may differ
  // in the closing event.
  for (bool with_reranker : {false, true}) {
    auto config = base_config();
    if (with_reranker) {
      config::RerankerConfig reranker;
      reranker.provider = "llm";
      reranker.base_url = peer().url("/v1");
      reranker.model = "m";
      config.reranker = reranker;
    }
    // A fresh capture for each pass keeps the first pass's events out of the second.
    telemetry::ScopedCapture capture;
    auto services = run(create_services(config));
    ASSERT_TRUE(services) << services.error().display();
    EXPECT_EQ(services->reranker != nullptr, with_reranker);
    // No graph is configured here, so the test expects neither graph part to be built.
    EXPECT_EQ(services->graph_store, nullptr);
    EXPECT_EQ(services->graph_llm, nullptr);
    auto engine = MemoryEngine::create(config, std::move(*services));
    ASSERT_TRUE(engine);
    auto events = capture->events();
    ASSERT_FALSE(events.empty());
    // The factories' own events come first; the engine's event closes construction.
    const auto& last = events.back();
    EXPECT_EQ(last.message, "MemoryEngine initialized");
    EXPECT_EQ(last.target, "kolv_store::engine");
    EXPECT_EQ(last.level, telemetry::Level::Info);
    EXPECT_EQ(field(last, "reranker"), telemetry::FieldValue(with_reranker));
    EXPECT_EQ(field(last, "graph"), telemetry::FieldValue(false));
    // Construction records events only and opens no span.
    EXPECT_TRUE(capture->spans().empty());
  }
  // Building contacts no service.
  EXPECT_TRUE(peer().requests().empty());
}

TEST_F(Construction, FailuresAndWhatTheyLeaveBehind) {
  struct Case {
    const char* name;
    std::function<void(config::MemoryEngineConfig&)> change;
    std::string error;
    bool history_file_made;
  };
  // The first three cases fail before the history file exists and the last three after it, which
  // fixes the order: chat, embedding and vector parts come before history, and reranker and graph
  // parts after it.
  const Case cases[] = {
      {"unknown chat provider", [](auto& c) { c.llm.provider = "OpenAI"; },
       "Configuration error: unknown LLM provider: OpenAI", false},
      {"unknown embedding provider", [](auto& c) { c.embedding.provider = "nope"; },
       "Configuration error: unknown embedding provider: nope", false},
      {"unknown vector provider", [](auto& c) { c.vector.provider = "faiss"; },
       "Configuration error: unknown vector store provider: faiss", false},
      {"unknown reranker provider",
       [](auto& c) {
         config::RerankerConfig r;
         r.provider = "bogus";
         c.reranker = r;
       },
       "Configuration error: unknown reranker provider: bogus", true},
      {"unknown graph provider",
       [](auto& c) {
         config::GraphConfig g;
         g.provider = "Flat";
         c.graph = g;
       },
       "Configuration error: unknown graph provider: Flat", true},
      {"unknown graph LLM provider",
       [](auto& c) {
         config::GraphConfig g;
         // Copies the chat settings and changes only the provider, so only the graph's chat model
         // is unknown.
         g.llm = c.llm;
         g.llm->provider = "nope";
         c.graph = g;
       },
       "Configuration error: unknown LLM provider: nope", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto db = dir / (std::string(c.name) + ".db");
    auto config = base_config();
    config.history.db_path = db.string();
    c.change(config);
    telemetry::ScopedCapture capture;
    auto made = run(MemoryEngine::create(config));
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().display(), c.error);
    EXPECT_EQ(std::filesystem::exists(db), c.history_file_made);
    // A failed construction never emits the closing event.
    EXPECT_TRUE(events_named(capture, "MemoryEngine initialized").empty());
  }

  auto config = base_config();
  // The parent directory does not exist, so opening the history database fails with a Sqlite
  // error.
  config.history.db_path = (dir / "missing" / "h.db").string();
  auto made = run(MemoryEngine::create(config));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), ErrorKind::Sqlite);
}

TEST_F(Construction, HistoryFileOutlivesTheEngine) {
  const auto db = dir / "history.db";
  auto config = base_config();
  config.history.db_path = db.string();
  Uuid id;
  {
    auto engine = make_engine(config);
    auto added = run(engine->add({{"user", "kept"}}, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, false));
    ASSERT_TRUE(added);
    id = added->results.at(0).id;
  }
  // A second engine with the same path reopens the file and finds the row written by the first.
  auto reopened = make_engine(config);
  auto rows = history_of(*reopened, id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].new_value, "kept");
  // The vector index lived in the first engine only.
  auto got = run(reopened->get(id));
  // get fails because the new engine's vector index does not hold the id.
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace kolv::store::testing
