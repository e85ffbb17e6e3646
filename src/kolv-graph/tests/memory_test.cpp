// GraphMemory against the scripted peer and the in-process store: the guards, embedding replies
// of any length, failing store searches, the candidate cap, the custom prompt, and the search's
// limits and scores.
#include "kolv/graph/memory.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "kolv/graph/flat.hpp"
#include "kolv/graph/prompts.hpp"
#include "kolv/http/testing/harness.hpp"
#include "kolv/http/testing/openai_peer.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::graph {
namespace {

using nlohmann::json;

// Tests drive GraphMemory against a scripted OpenAI-style peer for chat and embeddings, with
// stores layered over the in-process FlatGraph. The fixture builds one chat client and one
// embedding client aimed at that peer for each test. Each case resets the peer, scripts replies
// routed by system-prompt substrings, seeds the store and runs an add or a search. It then checks
// the requests the peer recorded, the limits or batches the store double recorded, and the
// telemetry captured while the case ran. Replies must be scripted before the call they answer, and
// each capture covers only the calls made while it lives.
constexpr const char* kChat = "/v1/chat/completions";
constexpr const char* kEmbed = "/v1/embeddings";
// Substrings of each system prompt, to route scripted replies by request body.
constexpr const char* kEntityCall = "extracts entities from text";
constexpr const char* kRelationCall = "relationship extraction system";
constexpr const char* kDeletionCall = "graph memory manager";
// The fixed clock value: every created_at that GraphMemory writes should equal it exactly.
constexpr const char* kNow = "2026-01-02T03:04:05Z";

// Passed to GraphMemory as its clock, so timestamps in the store can be compared with kNow rather
// than checked for being present.
std::string fixed_now() {
  return kNow;
}

// Only user_id is set; tests use "u" for all seeded and added data, and "v" to show that another
// scope sees none of it.
MemoryFilter scope(std::string user) {
  MemoryFilter f;
  f.user_id = std::move(user);
  return f;
}

// Unit vectors along one axis: similarity 1 with themselves, 0 with each other.
std::vector<float> axis(std::size_t i) {
  // Four dimensions allow up to four mutually orthogonal entities; at() throws for i of 4 or more
  // instead of writing past the end.
  std::vector<float> v(4, 0.0f);
  v.at(i) = 1.0f;
  return v;
}

// The in-process store behind a double: every operation the double leaves alone goes to `flat`
// (the batched search keeps the interface's default, one single search per vector).
class OverFlat : public GraphStore {
 public:
  Task<void> add_entities(std::vector<Entity> entities, const MemoryFilter& filter) override {
    return flat.add_entities(std::move(entities), filter);
  }
  Task<void> add_relations(std::vector<Relation> relations, std::vector<Entity> entities,
                           const MemoryFilter& filter) override {
    return flat.add_relations(std::move(relations), std::move(entities), filter);
  }
  Task<std::vector<GraphSearchResult>> search(std::string query, const MemoryFilter& filter,
                                              std::size_t limit) override {
    return flat.search(std::move(query), filter, limit);
  }
  Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           float threshold) override {
    return flat.search_by_embedding(std::move(embedding), filter, limit, threshold);
  }
  Task<void> invalidate_relations(std::vector<GraphRelation> triples,
                                  const MemoryFilter& filter) override {
    return flat.invalidate_relations(std::move(triples), filter);
  }
  Task<void> delete_all(const MemoryFilter& filter) override { return flat.delete_all(filter); }
  Task<void> reset() override { return flat.reset(); }

  // Public so tests can read entities() and relations() directly, and so subclasses can forward
  // the calls they override.
  FlatGraph flat;
};

// The in-process store, with its embedding searches recorded and failing on the calls named
// (counted from 0 over the store's life).
class ObservedStore final : public OverFlat {
 public:
  explicit ObservedStore(std::set<std::size_t> failing = {}) : failing_(std::move(failing)) {}

  Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           float threshold) override {
    // The index is taken before the push, so it counts every embedding search over the store's
    // life, failed ones included; the first call is 0, the second 1, and so on.
    const std::size_t call = limits.size();
    limits.push_back(limit);
    if (failing_.contains(call)) {
      // The call number is passed as a parameter, so the coroutine frame holds its own copy after
      // the temporary lambda is gone. Call 2, for example, fails with the message "search 2
      // refused", shown as "Graph store error: search 2 refused".
      return [](std::size_t n) -> Task<std::vector<GraphSearchResult>> {
        co_return fail(KolvError::graph("search " + std::to_string(n) + " refused"));
      }(call);
    }
    return flat.search_by_embedding(std::move(embedding), filter, limit, threshold);
  }

  // Tests compare this with one entry of 50 per add vector, or 3×limit for a search; clearing it
  // restarts the record but not the failure numbering.
  std::vector<std::size_t> limits;  // of each embedding search, in call order

 private:
  // Indices of the calls that fail; an empty set lets every search reach flat.
  std::set<std::size_t> failing_;
};

// The in-process store, counting its embedding searches: each batch with its size, limit and
// failure rule, and the single searches; the batches fail with an error when asked to.
class BatchingStore final : public OverFlat {
 public:
  // One recorded call to the batched search; the defaulted == lets a whole expected vector of
  // batches be compared field by field.
  struct Batch {
    std::size_t vectors;
    std::size_t limit;
    SearchFailure on_failure;
    friend bool operator==(const Batch&, const Batch&) = default;
  };

  explicit BatchingStore(bool failing = false) : failing_(failing) {}

  Task<std::vector<GraphSearchResult>> search_by_embedding(std::vector<float> embedding,
                                                           const MemoryFilter& filter,
                                                           std::size_t limit,
                                                           float threshold) override {
    // Tests expect this to stay 0 when the store offers a batched search, so any per-vector
    // fallback would show up here.
    ++single_searches;
    return flat.search_by_embedding(std::move(embedding), filter, limit, threshold);
  }
  Task<std::vector<std::vector<GraphSearchResult>>> search_by_embeddings(
      std::vector<std::vector<float>> embeddings, const MemoryFilter& filter, std::size_t limit,
      float threshold, SearchFailure on_failure) override {
    // Recorded before the failure check, so a refused batch still appears with its size, limit and
    // failure rule.
    batches.push_back({embeddings.size(), limit, on_failure});
    if (failing_) {
      // The lambda captures nothing, so the coroutine uses nothing stored in the temporary lambda
      // object.
      return []() -> Task<std::vector<std::vector<GraphSearchResult>>> {
        co_return fail(KolvError::graph("batch refused"));
      }();
    }
    // Passes the caller's failure rule through; the cases expect CountsAsNoHits from an add and
    // EndsTheBatch from a search.
    return flat.search_by_embeddings(std::move(embeddings), filter, limit, threshold, on_failure);
  }

  std::vector<Batch> batches;  // in call order
  std::size_t single_searches = 0;

 private:
  bool failing_;
};

class GraphMemoryTest : public http::testing::SharedPeerTest<GraphMemoryTest> {
 protected:
  // Both clients use the peer's /v1 base; the dereferences assume creation succeeded, since the
  // config only sets the URL, key and model.
  void SetUp() override {
    SharedPeerTest::SetUp();
    config::LlmConfig chat;
    chat.base_url = peer_->url("/v1");
    chat.api_key = "sk-test";
    chat.model = "graph-model";
    llm_ = *llm::create_llm(chat, rt_->executor());
    config::EmbeddingConfig embed;
    embed.base_url = peer_->url("/v1");
    embed.api_key = "sk-test";
    embed.model = "embed-model";
    embedder_ = *embedding::create_embedding(embed, rt_->executor());
  }

  // Blocks the calling thread on the shared runtime until the task finishes, returning its Result,
  // error included.
  template <class T>
  Result<T> run(Task<T> task) {
    return runtime::block_on(*rt_, std::move(task));
  }

  // Every test GraphMemory shares the fixture's clients and the fixed clock; a custom prompt, when
  // given, is passed through unchanged.
  GraphMemory memory(std::shared_ptr<GraphStore> store,
                     std::optional<std::string> custom_prompt = std::nullopt) {
    return GraphMemory(std::move(store), llm_, std::move(custom_prompt), embedder_, &fixed_now);
  }

  // One scripted chat reply for the first request whose body holds `call`.
  void reply(const char* call, const std::string& content, bool sticky = false) {
    // Sticky is set where the same extraction must answer both an add and a later search in one
    // case, such as the entity call.
    peer_->script(kChat,
                  json::array({json{{"content", content}, {"match", call}, {"sticky", sticky}}}));
  }
  // The reply to every embedding request: these vectors, in order.
  void embeddings(const std::vector<std::vector<float>>& vectors) {
    // The reply ignores how many texts were sent: {axis(0)} gives one vector even when two
    // entities were asked for. That is how the tests make the vector count differ from the entity
    // count.
    json data = json::array();
    for (const auto& v : vectors) data.push_back(json{{"embedding", v}});
    peer_->script(kEmbed, json::array({json{{"json", {{"data", data}}}, {"sticky", true}}}));
  }

  // Stores `name` with `embedding` and one relation per destination, under user "u".
  void seed(GraphStore& store, const std::string& name, std::vector<float> embedding,
            const std::vector<std::string>& destinations, const std::string& relationship = "r") {
    // Every seeded entity gets type "T" and the given embedding, without a created_at, which tells
    // seeded rows apart from ones GraphMemory writes.
    Entity e;
    e.name = name;
    e.entity_type = "T";
    e.embedding = std::move(embedding);
    std::vector<Relation> relations;
    for (const auto& d : destinations) {
      Relation r;
      r.triple = {name, relationship, d};
      relations.push_back(std::move(r));
    }
    // A fatal assertion in this void helper returns from the helper only, so the test goes on
    // after a failed seed, with the failure already reported.
    ASSERT_TRUE(run(store.add_relations(std::move(relations), {std::move(e)}, scope("u"))));
  }

  // The user messages of the chat requests whose system prompt is `system`, in order.
  std::vector<std::string> user_messages(std::string_view system) {
    // Only requests whose first message equals `system` exactly are kept, and at() throws if a
    // body lacks two messages, so the prompt text must match in full.
    std::vector<std::string> out;
    for (const auto& r : peer_->requests()) {
      if (r.at("path") != kChat) continue;
      const auto body = json::parse(r.at("body").get<std::string>());
      if (body.at("messages").at(0).at("content") != std::string(system)) continue;
      out.push_back(body.at("messages").at(1).at("content").get<std::string>());
    }
    return out;
  }
  std::vector<std::string> deletion_messages() { return user_messages(DELETION_PROMPT); }

  // Rebuilds the deletion call's user message: the lines are joined by newlines, then a blank line
  // and the new text. For example {"a","b"} with "t" gives "Here are the existing
  // memories:\na\nb\n\nNew Information:\nt".
  static std::string existing(const std::vector<std::string>& lines, const std::string& text) {
    std::string out = "Here are the existing memories:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
    return out + "\n\nNew Information:\n" + text;
  }

  // Scores are dropped, so comparisons check only which triples came back and in what order, for
  // example "Alice|works_at|Acme".
  static std::vector<std::string> triples(const std::vector<GraphSearchResult>& hits) {
    std::vector<std::string> out;
    for (const auto& [t, score] : hits)
      out.push_back(t.source + "|" + t.relationship + "|" + t.destination);
    return out;
  }

  http::testing::CleanNetworkEnv env_;
  // Started when the fixture is constructed, before SetUp builds the clients on its executor.
  std::shared_ptr<runtime::Runtime> rt_ = http::testing::start_runtime();
  std::shared_ptr<llm::LlmClient> llm_;
  std::shared_ptr<embedding::EmbeddingClient> embedder_;
};

// Each missing dependency makes add fail, while search, delete_all and reset return success
// without doing anything. No request reaches the peer, no event is logged, and no store search
// runs.
TEST_F(GraphMemoryTest, WithoutAStoreOrAnLlmNothingIsCalled) {
  struct Case {
    bool store, llm;
    std::string error;
  };
  // A missing store is reported even when the LLM is missing too, so the store check comes first.
  const Case cases[] = {
      {false, true, "Configuration error: graph store not configured"},
      {false, false, "Configuration error: graph store not configured"},
      {true, false, "Configuration error: graph LLM not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    peer_->reset();
    auto store = c.store ? std::make_shared<ObservedStore>() : nullptr;
    GraphMemory m(store, c.llm ? llm_ : nullptr, std::nullopt, embedder_, &fixed_now);
    telemetry::ScopedCapture capture;
    auto added = run(m.add("Alice works at Acme", scope("u"), 0));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().display(), c.error);
    auto hits = run(m.search("Alice", scope("u"), 5, 0));
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_TRUE(hits->empty());
    EXPECT_TRUE(run(m.delete_all(scope("u"))));
    EXPECT_TRUE(run(m.reset()));
    EXPECT_TRUE(peer_->requests().empty());
    EXPECT_TRUE(capture->events().empty());
    if (store) {
      EXPECT_TRUE(store->limits.empty());
    }
  }
}

// The entity reply names two entities while the peer returns zero, one or three vectors. Only as
// many entities as there are vectors get an embedding and a timestamp. Every vector returned is
// still searched.
TEST_F(GraphMemoryTest, EveryReturnedVectorIsSearchedAndOnlyTheFirstEntitiesAreEmbedded) {
  const std::string text = "Alice works at Acme";
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> candidates;  // the lines of the contradiction call, if any
  };
  const Case cases[] = {
      {"no vector", {}, {}},
      {"fewer vectors than entities", {axis(0)}, {"Alice -- works_at -- Acme"}},
      // The third vector belongs to no new entity and still finds the relation around Far.
      {"more vectors than entities",
       {axis(0), axis(1), axis(2)},
       {"Alice -- works_at -- Acme", "Far -- owns -- boat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    auto store = std::make_shared<ObservedStore>();
    // Far lies on axis 2, so only a third vector finds its relation; with fewer vectors it never
    // becomes a candidate.
    seed(*store, "Far", axis(2), {"boat"}, "owns");
    reply(kEntityCall, R"({"entities": [["Alice", "Person"], ["Acme", "Organization"]]})");
    reply(kRelationCall, R"({"relations": [["Alice", "works_at", "Acme"]]})");
    reply(kDeletionCall, R"({"deletions": []})");
    embeddings(c.vectors);
    telemetry::ScopedCapture capture;

    auto added = run(memory(store).add(text, scope("u"), 0));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(*added, (std::vector<GraphRelation>{{"Alice", "works_at", "Acme"}}));

    // entities[0] is the seeded Far, so Alice and Acme sit at 1 and 2; entity i takes vectors[i]
    // only while i is less than the vector count.
    const auto entities = store->flat.entities();
    ASSERT_EQ(entities.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& e = entities[i + 1];
      if (i < c.vectors.size()) {
        EXPECT_EQ(e.embedding, c.vectors[i]) << e.name;
        EXPECT_EQ(e.created_at, kNow) << e.name;
      } else {
        EXPECT_FALSE(e.embedding.has_value()) << e.name;
        EXPECT_FALSE(e.created_at.has_value()) << e.name;
      }
    }
    const auto relations = store->flat.relations();
    // relations[0] is the seeded Far -- owns -- boat, and the new relation follows with the fixed
    // timestamp.
    ASSERT_EQ(relations.size(), 2u);
    EXPECT_EQ(relations[1].triple, (GraphRelation{"Alice", "works_at", "Acme"}));
    EXPECT_EQ(relations[1].created_at, kNow);

    // One search of limit 50 per returned vector; with no vector nothing is searched and no
    // contradiction call is made.
    EXPECT_EQ(store->limits, std::vector<std::size_t>(c.vectors.size(), 50));
    if (c.candidates.empty()) {
      EXPECT_TRUE(deletion_messages().empty());
    } else {
      EXPECT_EQ(deletion_messages(), (std::vector<std::string>{existing(c.candidates, text)}));
    }
    for (const auto& e : capture->events()) EXPECT_NE(e.level, telemetry::Level::Warn) << e.message;
  }
}

// A store with its own batched search gets exactly one batch per add and one per search, and never
// a single search. The candidate lines show the add's batch runs after the new relation is
// written.
TEST_F(GraphMemoryTest, AStoreThatBatchesIsAskedOncePerAddAndPerSearch) {
  const std::string text = "Alice works at Acme";
  using Batch = BatchingStore::Batch;
  constexpr auto kNoHits = SearchFailure::CountsAsNoHits;
  constexpr auto kEnds = SearchFailure::EndsTheBatch;
  struct Case {
    const char* name;
    std::vector<std::vector<float>> vectors;
    bool failing;
    std::vector<std::string> candidates;  // of the add's contradiction call, if any
    std::vector<Batch> batches;           // of the add, then of the search
    std::string search;                   // the search's error, or its triples joined by ","
  };
  // In the search column, Bob's relation ranks first for "bob likes tea", ahead of relations found
  // by other vectors.
  const Case cases[] = {
      {"no vector", {}, false, {}, {}, ""},
      // The add's own new relation is a candidate: the batch follows the write.
      {"two vectors",
       {axis(0), axis(1)},
       false,
       {"Alice -- works_at -- Acme", "Bob -- likes -- tea"},
       {{2, 50, kNoHits}, {2, 15, kEnds}},
       "Bob|likes|tea,Alice|works_at|Acme"},
      {"more vectors than entities",
       {axis(0), axis(1), axis(2)},
       false,
       {"Alice -- works_at -- Acme", "Bob -- likes -- tea", "Far -- owns -- boat"},
       {{3, 50, kNoHits}, {3, 15, kEnds}},
       "Bob|likes|tea,Alice|works_at|Acme,Far|owns|boat"},
      // A failed batch finds nothing in an add, and fails a search.
      {"the batch fails",
       {axis(0), axis(1)},
       true,
       {},
       {{2, 50, kNoHits}, {2, 15, kEnds}},
       "Graph store error: batch refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->reset();
    auto store = std::make_shared<BatchingStore>(c.failing);
    // Bob on axis 1 and Far on axis 2 match the second and third vectors, so each case finds only
    // the relations its vector count reaches.
    seed(*store, "Bob", axis(1), {"tea"}, "likes");
    seed(*store, "Far", axis(2), {"boat"}, "owns");
    // Sticky because the later search also extracts entities from its query through the same
    // prompt.
    reply(kEntityCall, R"({"entities": [["Alice", "Person"], ["Acme", "Organization"]]})", true);
    reply(kRelationCall, R"({"relations": [["Alice", "works_at", "Acme"]]})");
    reply(kDeletionCall, R"({"deletions": []})");
    embeddings(c.vectors);
    auto m = memory(store);
    telemetry::ScopedCapture capture;

    auto added = run(m.add(text, scope("u"), 0));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_EQ(*added, (std::vector<GraphRelation>{{"Alice", "works_at", "Acme"}}));
    if (c.candidates.empty()) {
      EXPECT_TRUE(deletion_messages().empty());
    } else {
      EXPECT_EQ(deletion_messages(), (std::vector<std::string>{existing(c.candidates, text)}));
    }
    for (const auto& e : capture->events()) EXPECT_NE(e.level, telemetry::Level::Warn) << e.message;

    // A limit of 5 here is why every search batch records a limit of 15.
    auto hits = run(m.search("bob likes tea", scope("u"), 5, 0));
    std::string found;
    if (hits) {
      for (const auto& t : triples(*hits)) found += (found.empty() ? "" : ",") + t;
    } else {
      found = hits.error().display();
    }
    EXPECT_EQ(found, c.search);
    EXPECT_EQ(store->batches, c.batches);
    EXPECT_EQ(store->single_searches, 0u);
  }
}

// Search failures are numbered: in an add a failed search only drops that vector's candidates, but
// in a search the first failure becomes the error. For {0} the add still sees Bob's relation,
// while the search fails on call 2.
TEST_F(GraphMemoryTest, FailedStoreSearchesFindNothingInAnAddAndFailASearch) {
  const std::string text = "Alice and Bob";
  struct Case {
    std::set<std::size_t> failing;
    std::vector<std::string> candidates;  // of the add
    std::string search_error;             // empty: the search succeeds with both relations
  };
  const Case cases[] = {
      {{}, {"Alice -- likes -- tea", "Bob -- likes -- coffee"}, ""},
      {{0}, {"Bob -- likes -- coffee"}, "Graph store error: search 2 refused"},
      {{1}, {"Alice -- likes -- tea"}, "Graph store error: search 3 refused"},
      {{0, 1}, {}, "Graph store error: search 2 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.failing));
    peer_->reset();
    // The add's searches are calls 0 and 1, the search's 2 and 3; each fails as its add twin.
    std::set<std::size_t> failing = c.failing;
    // Each add failure is mirrored on the search's matching call: {0} becomes {0, 2} and {0, 1}
    // becomes {0, 1, 2, 3}.
    for (auto n : c.failing) failing.insert(n + 2);
    auto store = std::make_shared<ObservedStore>(failing);
    seed(*store, "Alice", axis(0), {"tea"}, "likes");
    seed(*store, "Bob", axis(1), {"coffee"}, "likes");
    // The empty relation reply means the add writes nothing, so the candidates are only the seeded
    // relations.
    reply(kEntityCall, R"({"entities": [["Alice", "Person"], ["Bob", "Person"]]})", true);
    reply(kRelationCall, "{}");
    reply(kDeletionCall, R"({"deletions": []})");
    embeddings({axis(0), axis(1)});
    auto m = memory(store);
    telemetry::ScopedCapture capture;

    auto added = run(m.add(text, scope("u"), 0));
    ASSERT_TRUE(added) << added.error().display();
    EXPECT_TRUE(added->empty());
    if (c.candidates.empty()) {
      EXPECT_TRUE(deletion_messages().empty());
    } else {
      EXPECT_EQ(deletion_messages(), (std::vector<std::string>{existing(c.candidates, text)}));
    }
    for (const auto& e : capture->events()) EXPECT_NE(e.level, telemetry::Level::Warn) << e.message;

    // With call 2 failing the search stops there, so only three searches are recorded; otherwise
    // four.
    auto hits = run(m.search("alice bob", scope("u"), 5, 0));
    if (c.search_error.empty()) {
      ASSERT_TRUE(hits) << hits.error().display();
      EXPECT_EQ(triples(*hits), (std::vector<std::string>{"Alice|likes|tea", "Bob|likes|coffee"}));
    } else {
      ASSERT_FALSE(hits);
      EXPECT_EQ(hits.error().display(), c.search_error);
    }
    // The add searches with both vectors; a failed search ends the graph search at once.
    EXPECT_EQ(store->limits.size(), c.failing.contains(0) ? 3u : 4u);
  }
}

TEST_F(GraphMemoryTest, ContradictionCandidatesStopAtFiftyPerVector) {
  std::vector<std::string> hub_ends, spoke_ends, hub_lines, spoke_lines;
  for (int i = 0; i < 60; ++i) {
    // Pads each number to two digits, for example 7 gives "t07" and 42 gives "t42".
    const std::string n = (i < 10 ? "0" : "") + std::to_string(i);
    hub_ends.push_back("t" + n);
    spoke_ends.push_back("s" + n);
    // Each entity gets sixty relations, but only the first fifty appear in the expected lines,
    // matching the cap of 50 per vector.
    if (i < 50) {
      hub_lines.push_back("Hub -- r -- t" + n);
      spoke_lines.push_back("Spoke -- r -- s" + n);
    }
  }
  // Hub's lines come before Spoke's, the order of the two vectors; a hundred lines in all.
  std::vector<std::string> both = hub_lines;
  both.insert(both.end(), spoke_lines.begin(), spoke_lines.end());
  struct Case {
    const char* entities;
    std::vector<std::vector<float>> vectors;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {R"({"entities": [["Hub", "T"]]})", {axis(0)}, hub_lines},
      {R"({"entities": [["Hub", "T"], ["Spoke", "T"]]})", {axis(0), axis(1)}, both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entities);
    peer_->reset();
    auto store = std::make_shared<ObservedStore>();
    // Both entities are seeded in every case; in the first case only Hub's vector is returned, so
    // Spoke's relations never become candidates.
    seed(*store, "Hub", axis(0), hub_ends);
    seed(*store, "Spoke", axis(1), spoke_ends);
    reply(kEntityCall, c.entities);
    reply(kRelationCall, "{}");
    reply(kDeletionCall, "{}");
    embeddings(c.vectors);
    auto added = run(memory(store).add("hub news", scope("u"), 0));
    ASSERT_TRUE(added) << added.error().display();
    // Equal similarities keep store order, so the first fifty of each entity are the candidates.
    EXPECT_EQ(deletion_messages(), (std::vector<std::string>{existing(c.candidates, "hub news")}));
    EXPECT_EQ(store->limits, std::vector<std::size_t>(c.vectors.size(), 50));
  }
}

TEST_F(GraphMemoryTest, TheCustomPromptReplacesTheEntityPromptOnly) {
  auto store = std::make_shared<ObservedStore>();
  // Three replies used in order: the add's entity call, its relation call, then the search's
  // entity call, which matches the custom prompt again.
  peer_->script(kChat, json::array({json{{"content", R"({"entities": [["Alice", "Person"]]})"},
                                         {"match", "my entities"}},
                                    json{{"content", "{}"}, {"match", kRelationCall}},
                                    json{{"content", "{}"}, {"match", "my entities"}}}));
  embeddings({axis(0)});
  auto m = memory(store, "my entities");
  ASSERT_TRUE(run(m.add("Alice", scope("u"), 0)));
  ASSERT_TRUE(run(m.search("Alice", scope("u"), 5, 0)));
  // Under the custom prompt the user message is the raw text, for both the add and the search.
  EXPECT_EQ(user_messages("my entities"), (std::vector<std::string>{"Alice", "Alice"}));
  EXPECT_EQ(user_messages(RELATION_EXTRACTION_PROMPT),
            (std::vector<std::string>{"Entities: Alice\nText: Alice"}));
  // The built-in entity prompt is never sent once a custom one is given, while the relation prompt
  // stays the built-in one.
  EXPECT_TRUE(user_messages(ENTITY_EXTRACTION_PROMPT).empty());
}

TEST_F(GraphMemoryTest, SearchAsksTheStoreForThreeTimesTheLimitAndRanksByBm25) {
  struct Case {
    std::size_t limit;
    std::size_t asked;
    std::vector<std::string> found;
  };
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const Case cases[] = {
      {0, 0, {}},
      {1, 3, {"Alice|lives_in|Paris"}},
      {5, 15, {"Alice|lives_in|Paris", "Alice|works_at|Acme"}},
      // Three times this limit wraps to 1 in 64 bits; the store is asked for the most it can give.
      {12297829382473034411ull, kMax, {"Alice|lives_in|Paris", "Alice|works_at|Acme"}},
  };
  // One store serves every case; clearing limits per case leaves exactly the one search that case
  // makes.
  auto store = std::make_shared<ObservedStore>();
  // Alice is seeded twice on the same axis, so one vector finds both of her relations.
  seed(*store, "Alice", axis(0), {"Acme"}, "works_at");
  seed(*store, "Alice", axis(0), {"Paris"}, "lives_in");
  reply(kEntityCall, R"({"entities": [["Alice", "Person"]]})", true);
  embeddings({axis(0)});
  auto m = memory(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    store->limits.clear();
    telemetry::ScopedCapture capture;
    auto hits = run(m.search("alice lives", scope("u"), c.limit, 0));
    ASSERT_TRUE(hits) << hits.error().display();
    EXPECT_EQ(triples(*hits), c.found);
    // The store is asked for three times the limit, 0 for 0 and 15 for 5; the huge limit gives the
    // largest size_t instead of a wrapped product.
    EXPECT_EQ(store->limits, std::vector<std::size_t>{c.asked});
    // BM25 scores replace the similarities: "lives" lifts the second relation above the first.
    if (hits->size() == 2) {
      EXPECT_GT(*(*hits)[0].score, *(*hits)[1].score);
    }
    // Axis 0 has similarity 1 with itself, so a score of 1.0 would mean the raw similarity was
    // returned without reranking.
    for (const auto& h : *hits) EXPECT_NE(h.score, 1.0f);
    std::vector<std::string> messages;
    for (const auto& e : capture->events()) {
      if (e.target == kGraphMemoryTarget) messages.push_back(e.message);
    }
    // Only events under the graph memory target are compared; the rerank message appears only when
    // the search found something.
    std::vector<std::string> expected = {"graph search: extracted entities from query"};
    if (!c.found.empty()) expected.push_back("graph search: BM25 reranked");
    EXPECT_EQ(messages, expected);
  }
  // Another user's scope holds nothing.
  auto hits = run(m.search("alice lives", scope("v"), 5, 0));
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
}

}  // namespace
}  // namespace kolv::graph
