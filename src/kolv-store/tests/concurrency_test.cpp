// Many operations of one engine at once, started from several threads.
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "engine_fixture.hpp"

namespace kolv::store::testing {
namespace {

class Concurrency : public EngineFixture {};

TEST_F(Concurrency, AddsAndSearchesFromEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;  // of each kind: raw adds, inference adds and searches
  auto engine = make_engine();
  ASSERT_TRUE(engine);
  // Every fact chat gets one fact and every decision chat one ADD, whatever the order.
  peer().script(
      kChatPath,
      Json::array(
          {Json{{"match", "Personal Information Organizer"},
                {"content", R"({"facts": ["Likes tea"]})"},
                {"sticky", true}},
           Json{{"match", "smart memory manager"},
                {"content", R"({"memory": [{"id": "0", "text": "Likes tea", "event": "ADD"}]})"},
                {"sticky", true}}}));

  using AddFuture = std::future<Result<AddResult>>;
  using SearchFuture = std::future<Result<SearchResult>>;
  // Each thread appends only to its own slot, so no locking is needed; the futures are read only
  // after every thread has joined.
  std::vector<std::vector<AddFuture>> adds(kThreads);
  std::vector<std::vector<SearchFuture>> searches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string user = "user-" + std::to_string(t);
        const std::string text = "thread " + std::to_string(t) + " message " + std::to_string(i);
        // Each operation runs on its own strand of the shared runtime, so raw adds, inference adds
        // and searches all interleave across threads.
        adds[t].push_back(asio::co_spawn(
            shared_runtime().make_strand(),
            engine->add({{"user", text}}, user, std::nullopt, std::nullopt, std::nullopt, false),
            asio::use_future));
        adds[t].push_back(asio::co_spawn(
            shared_runtime().make_strand(),
            engine->add({{"user", text}}, user, std::nullopt, std::nullopt, std::nullopt, true),
            asio::use_future));
        searches[t].push_back(asio::co_spawn(
            shared_runtime().make_strand(),
            engine->search(text, user, std::nullopt, std::nullopt, 3, std::nullopt, false),
            asio::use_future));
      }
    });
  }
  for (auto& th : threads) th.join();

  std::vector<Uuid> stored;
  for (auto& per_thread : adds) {
    for (auto& f : per_thread) {
      auto added = f.get();
      ASSERT_TRUE(added) << added.error().display();
      // Raw adds store the message and inference adds store the scripted fact, so every add must
      // report exactly one Add.
      ASSERT_EQ(added->results.size(), 1u);
      EXPECT_EQ(added->results[0].action, MemoryAction::Add);
      stored.push_back(added->results[0].id);
    }
  }
  for (auto& per_thread : searches) {
    for (auto& f : per_thread) {
      auto found = f.get();
      ASSERT_TRUE(found) << found.error().display();
      // Searches ran with limit 3, which caps the memories returned.
      EXPECT_LE(found->memories.size(), 3u);
    }
  }

  // 8 threads times 25 iterations times 2 adds gives 400 ids.
  ASSERT_EQ(stored.size(), 2u * kThreads * kPerThread);
  std::sort(stored.begin(), stored.end());
  // After sorting, no two neighbouring ids are equal, so every id is unique.
  EXPECT_EQ(std::adjacent_find(stored.begin(), stored.end()), stored.end());
  auto all = run(engine->get_all(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(all);
  // Every stored memory must be listed, with none lost under concurrency.
  ASSERT_EQ(all->size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // Comparing against the sorted ids expects get_all to return memories ordered by id.
    EXPECT_EQ((*all)[i].id, stored[i]);
    auto rows = history_of(*engine, stored[i]);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action, MemoryAction::Add);
    // Each memory has one Add row whose new value equals its listed text.
    EXPECT_EQ(rows[0].new_value, (*all)[i].text);
  }
}

}  // namespace
}  // namespace kolv::store::testing
