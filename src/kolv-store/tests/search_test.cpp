// Search: scope and metadata filters, reranking and its fallbacks.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

// memory builds a stored payload for a user and topic, with null agent and run ids and fixed
// timestamps "C".
class Search : public EngineFixture {
 protected:
  Json memory(const std::string& text, const std::string& user, const std::string& topic) {
    return Json{{"text", text},
                {"user_id", user},
                {"agent_id", nullptr},
                {"run_id", nullptr},
                {"created_at", "C"},
                {"updated_at", "C"},
                {"metadata", {{"topic", topic}}}};
  }

  // Six memories of user "u" whose similarity to the query falls in their order, and one of
  // another user.
  void seed_ranked(MemoryEngine& engine) {
    // For example, i = 0 gives a cosine of 1, i = 3 gives 3 / sqrt(18) ≈ 0.707, and i = 5 gives 1
    // / sqrt(26) ≈ 0.196.
    const auto q = embedding_of(kQuery);
    for (int i = 0; i < 6; ++i) {
      // Mixing the query vector with a growing share of one orthogonal to it lowers the score
      // steadily: the cosine is (6 - i) / sqrt((6 - i)^2 + i^2).
      auto other = embedding_of("unrelated words number " + std::to_string(i));
      // Subtracting along times q leaves other orthogonal to q when q has unit length. norm
      // collects its squared length, which scales it to unit length below.
      float along = 0.0f, norm = 0.0f;
      for (std::size_t k = 0; k < q.size(); ++k) along += other[k] * q[k];
      for (std::size_t k = 0; k < q.size(); ++k) {
        other[k] -= along * q[k];
        norm += other[k] * other[k];
      }
      std::vector<float> v(q.size());
      for (std::size_t k = 0; k < q.size(); ++k) {
        v[k] =
            q[k] * static_cast<float>(6 - i) + other[k] / std::sqrt(norm) * static_cast<float>(i);
      }
      // ids keeps the seeded ids in rank order, so ids[3] is "memory 3".
      ids.push_back(seed(engine, memory("memory " + std::to_string(i), "u", "food"), v));
    }
    // The other user's memory has exactly the query vector, so only the user filter keeps it out
    // of user "u" results.
    seed(engine, memory("foreign", "v", "food"), q);
  }

  std::vector<std::string> texts(const SearchResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.memories) out.push_back(m.text);
    return out;
  }

  static constexpr const char* kQuery = "green tea";
  std::vector<Uuid> ids;
};

// Seeds two memories of user "u" and one of "v". The identical text scores about 1. The topic
// filter narrows to one memory. An agent filter matches nothing because every agent_id is null.
TEST_F(Search, ScopeAndMetadataFilters) {
  auto engine = make_engine();
  const Uuid food = seed(*engine, memory("green tea", "u", "food"));
  const Uuid sport = seed(*engine, memory("green tea match", "u", "sport"));
  seed(*engine, memory("green tea", "v", "food"));

  auto scoped = run(
      engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 5, std::nullopt, false));
  ASSERT_TRUE(scoped) << scoped.error().display();
  ASSERT_EQ(scoped->memories.size(), 2u);
  EXPECT_EQ(scoped->memories[0].id, food);  // the identical text ranks first
  EXPECT_EQ(scoped->memories[1].id, sport);
  EXPECT_NEAR(*scoped->memories[0].score, 1.0f, 1e-5);
  EXPECT_LT(*scoped->memories[1].score, *scoped->memories[0].score);
  EXPECT_EQ(scoped->memories[0].user_id, "u");
  EXPECT_EQ(scoped->memories[0].metadata, (Json{{"topic", "food"}}));
  EXPECT_TRUE(scoped->relations.empty());

  auto filtered = run(engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 5,
                                     Json{{"topic", "sport"}}, false));
  ASSERT_TRUE(filtered);
  ASSERT_EQ(filtered->memories.size(), 1u);
  EXPECT_EQ(filtered->memories[0].id, sport);

  auto everyone =
      run(engine->search(kQuery, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, false));
  ASSERT_TRUE(everyone);
  EXPECT_EQ(everyone->memories.size(), 3u);

  auto nobody = run(engine->search(kQuery, std::string("u"), std::string("agent"), std::nullopt, 5,
                                   std::nullopt, false));
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->memories.empty());

  // One embedding request for the query, and nothing else.
  auto embeds = requests_to(kEmbedPath);
  // Each of the four searches embeds the query once and makes no chat call.
  ASSERT_EQ(embeds.size(), 4u);
  EXPECT_EQ(embeds[0].at("body"), embed_body({kQuery}));
  EXPECT_TRUE(requests_to(kChatPath).empty());
}

// Both engines are seeded alike. Clearing ids first leaves ids holding the reranking engine's
// memories.
TEST_F(Search, RerankingAskedWithAndWithoutAReranker) {
  auto config = base_config();
  config::RerankerConfig reranker;
  reranker.provider = "llm";
  reranker.base_url = peer().url("/rerank-llm");
  reranker.model = "rerank-model";
  reranker.top_k_multiplier = 2;
  config.reranker = reranker;
  auto with_reranker = make_engine(config);
  auto without_reranker = make_engine();
  seed_ranked(*without_reranker);
  ids.clear();
  seed_ranked(*with_reranker);

  struct Case {
    const char* name;
    MemoryEngine* engine;
    bool rerank;
    std::vector<std::string> texts;
    std::size_t scoring_calls;
  };
  // The reranker scores the four fetched candidates (limit 2 times the multiplier 2).
  const Case cases[] = {
      {"asked and configured", with_reranker.get(), true, {"memory 3", "memory 1"}, 4},
      {"configured but not asked", with_reranker.get(), false, {"memory 0", "memory 1"}, 0},
      {"asked without a reranker", without_reranker.get(), true, {"memory 0", "memory 1"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting the peer in each case makes the request count below refer to that case alone.
    peer().reset();
    peer().configure(Json{{"dims", 64}});
    const std::pair<const char*, const char*> scores[] = {
        {"memory 0", "0.1"}, {"memory 1", " Score: 0.6 "}, {"memory 2", "0.3"},
        {"memory 3", "0.9"}, {"memory 4", "1.0"},          {"memory 5", "1.0"}};
    Json replies = Json::array();
    // Each reply is picked by the "Document: memory N" text in the prompt. " Score: 0.6 " shows
    // the number is read out of surrounding text and blanks, since the result score is 0.6.
    for (auto [doc, score] : scores) {
      replies.push_back(
          Json{{"match", std::string("Document: ") + doc}, {"content", score}, {"sticky", true}});
    }
    peer().script("/rerank-llm/chat/completions", replies);

    telemetry::ScopedCapture capture;
    auto found = run(c.engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 2,
                                      std::nullopt, c.rerank));
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(texts(*found), c.texts);
    auto scoring = requests_to("/rerank-llm/chat/completions");
    EXPECT_EQ(scoring.size(), c.scoring_calls);
    auto reranked = events_named(capture, "reranked results");
    if (c.scoring_calls) {
      EXPECT_EQ(*found->memories[0].score, 0.9f);
      EXPECT_EQ(*found->memories[1].score, 0.6f);
      // Items come from the stored payloads the reranker carried through.
      EXPECT_EQ(found->memories[0].id, ids[3]);
      EXPECT_EQ(found->memories[0].metadata, (Json{{"topic", "food"}}));
      ASSERT_EQ(reranked.size(), 1u);
      EXPECT_EQ(reranked[0].level, telemetry::Level::Debug);
      EXPECT_EQ(field(reranked[0], "count"), telemetry::FieldValue(std::uint64_t{2}));
      // The first request's body is a JSON string. Its prompt is built from the query and the
      // first candidate, memory 0.
      const Json body = Json::parse(scoring[0].at("body").get<std::string>());
      EXPECT_EQ(body.at("model"), "rerank-model");
      EXPECT_EQ(body.at("messages").at(0).at("content"),
                "Rate the relevance of the following document to the query on a scale from 0.0 "
                "to 1.0.\nRespond with ONLY a single number (e.g. 0.85). No explanation.\n\nQuery: "
                "green tea\n\nDocument: memory 0\n\nScore:");
    } else {
      EXPECT_TRUE(reranked.empty());
      // Without reranking, the two nearest by vector come back, memory 0 then memory 1, scored by
      // similarity.
      EXPECT_GT(*found->memories[0].score, *found->memories[1].score);
    }
  }
}

// With no hits, reranking logs no event. The textless hit is reranked to zero results without any
// scoring request.
TEST_F(Search, RerankingWithoutHitsOrWithoutTexts) {
  auto config = base_config();
  config::RerankerConfig reranker;
  reranker.provider = "llm";
  reranker.base_url = peer().url("/rerank-llm");
  reranker.model = "rerank-model";
  config.reranker = reranker;
  auto engine = make_engine(config);

  telemetry::ScopedCapture capture;
  auto none =
      run(engine->search(kQuery, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, true));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->memories.empty());
  EXPECT_TRUE(events_named(capture, "reranked results").empty());

  // A hit without a string text gives no document: the reranker returns nothing.
  seed(*engine, Json{{"text", 5}, {"user_id", "u"}}, embedding_of(kQuery));
  auto textless =
      run(engine->search(kQuery, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, true));
  ASSERT_TRUE(textless);
  EXPECT_TRUE(textless->memories.empty());
  auto reranked = events_named(capture, "reranked results");
  ASSERT_EQ(reranked.size(), 1u);
  EXPECT_EQ(field(reranked[0], "count"), telemetry::FieldValue(std::uint64_t{0}));
  EXPECT_TRUE(requests_to("/rerank-llm/chat/completions").empty());

  // Without reranking the same hit is returned, with an empty text.
  auto plain =
      run(engine->search(kQuery, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, false));
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->memories.size(), 1u);
  EXPECT_EQ(plain->memories[0].text, "");
}

// Because the reranker fails, the search falls back to the first limit hits by vector, memory 0
// and memory 1, and logs one warning carrying the error text.
TEST_F(Search, FailingRerankerKeepsTheFirstHits) {
  // The Cohere reranker's fixed endpoint is reached through a proxy that refuses connections,
  // so the request fails on loopback without leaving the machine.
  const char* saved = std::getenv("HTTPS_PROXY");
  const std::string saved_value = saved ? saved : "";
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  auto config = base_config();
  config::RerankerConfig reranker;
  reranker.provider = "cohere";
  reranker.api_key = "cohere-key";
  config.reranker = reranker;  // top_k_multiplier 3
  auto engine = make_engine(config);
  seed_ranked(*engine);

  telemetry::ScopedCapture capture;
  auto found = run(
      engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 2, std::nullopt, true));
  // The proxy variable is restored before the ASSERTs: a failing ASSERT returns from the test and
  // would skip the restore.
  if (saved) {
    ::setenv("HTTPS_PROXY", saved_value.c_str(), 1);
  } else {
    ::unsetenv("HTTPS_PROXY");
  }
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(texts(*found), (std::vector<std::string>{"memory 0", "memory 1"}));
  EXPECT_GT(*found->memories[0].score, *found->memories[1].score);
  auto warned = events_named(capture, "reranking failed, using original results");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, telemetry::Level::Warn);
  EXPECT_EQ(warned[0].target, "kolv_store::engine");
  const auto error = std::get<std::string>(field(warned[0], "error"));
  EXPECT_TRUE(error.starts_with("Reranker error: Cohere HTTP error: ")) << error;
}

// Limit 3 times the largest size_t overflows. The fetch count saturates, so all 6 memories of "u"
// are fetched and scored once each (6 requests) before the cut to 3. A limit of 0 returns nothing.
TEST_F(Search, FetchCountSaturatesAndZeroLimit) {
  auto config = base_config();
  config::RerankerConfig reranker;
  reranker.provider = "llm";
  reranker.base_url = peer().url("/rerank-llm");
  reranker.model = "rerank-model";
  reranker.top_k_multiplier = std::numeric_limits<std::size_t>::max();
  config.reranker = reranker;
  auto engine = make_engine(config);
  seed_ranked(*engine);

  // A product beyond the machine word fetches everything rather than wrapping to a few.
  auto found = run(
      engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 3, std::nullopt, true));
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_EQ(requests_to("/rerank-llm/chat/completions").size(), 6u);
  EXPECT_EQ(found->memories.size(), 3u);

  auto zero = run(
      engine->search(kQuery, std::string("u"), std::nullopt, std::nullopt, 0, std::nullopt, false));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->memories.empty());
}

// A failed query embedding fails the search. An empty data list reports 0 vectors for the 1 query
// text.
TEST_F(Search, QueryEmbeddingFailures) {
  auto engine = make_engine();
  seed_ranked(*engine);
  struct Case {
    Json reply;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"status", 401}, {"body", "bad key"}},
       "Embedding error: HTTP 401 Unauthorized: bad key"},
      {Json{{"json", {{"data", Json::array()}}}},
       "Embedding error: expected one vector per text, got 0 for 1"},
  };
  for (const auto& c : cases) {
    peer().script_one(kEmbedPath, c.reply);
    auto found = run(
        engine->search(kQuery, std::nullopt, std::nullopt, std::nullopt, 5, std::nullopt, false));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), c.error);
  }
}

// The span carries exactly these fields in this order. The query is stored raw. Optional ids
// appear as None or Some("...") with an inner quote escaped. The limit is unsigned and the
// metadata filter is not recorded. A search over an empty store logs no store event, even with
// rerank asked.
TEST_F(Search, SpanFields) {
  auto engine = make_engine();
  telemetry::ScopedCapture capture;
  ASSERT_TRUE(run(engine->search("q \"x\"", std::nullopt, std::string("a\"1"), std::nullopt, 7,
                                 Json{{"k", 1}}, true)));
  auto spans = capture->spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "search");
  const std::vector<std::pair<std::string, telemetry::FieldValue>> want = {
      {"query", std::string("q \"x\"")},
      {"user_id", std::string("None")},
      {"agent_id", std::string("Some(\"a\\\"1\")")},
      {"run_id", std::string("None")},
      {"limit", std::uint64_t{7}},
      {"rerank", true}};
  ASSERT_EQ(spans[0].fields.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(spans[0].fields[i].name, want[i].first);
    EXPECT_EQ(spans[0].fields[i].value, want[i].second) << want[i].first;
  }
  EXPECT_TRUE(store_events(capture).empty());
}

}  // namespace
}  // namespace kolv::store::testing
