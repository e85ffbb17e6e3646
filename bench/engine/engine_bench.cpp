// Engine figures against local OpenAI-compatible peers (tests/python/peers/openai_peer.py):
//
//   kolv_engine_bench [OPERATIONS]
//
// 1. Zero-latency peer: raw adds and searches per second, one at a time and 64 in flight, and
//    the engine's own time per operation beyond the peer's round trip (the same embedding call
//    made directly through the client; target <= 0.5 ms).
// 2. Peers that answer after 50 ms: 64 operations in flight against the ideal overlapped
//    time (the round trips of one operation; target <= 1.1x), and against the same requests
//    made through the client alone. The Python peer serves its connections under one
//    interpreter lock, so it is measured beside an in-process peer with a thread per request.
// OPERATIONS (default 2000) is the count of each sequential measurement.
#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "bench_config.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "kolv/testing/peer.hpp"
#include "local_peer.hpp"
#include "pipeline.hpp"
#include "prompts.hpp"

namespace {

namespace asio = boost::asio;
using kolv::Result;
using kolv::store::MemoryEngine;
using Clock = std::chrono::steady_clock;

constexpr int kInFlight = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kolv_engine_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  return std::move(*r);
}

auto raw_add(MemoryEngine& engine, int i) {
  return engine.add({{"user", text_of(i)}}, std::string("bench-user"), std::nullopt, std::nullopt,
                    std::nullopt, false);
}

// With the peer's chat reply below, one fact and one ADD decision: two chats and two
// embedding calls.
auto inferred_add(MemoryEngine& engine, int i) {
  return engine.add({{"user", text_of(i)}}, std::string("bench-user"), std::nullopt, std::nullopt,
                    std::nullopt, true);
}

// Read by both reply readers, each taking its own key.
constexpr const char* kChatReply =
    R"({"facts": ["Likes tea"], "memory": [{"id": "0", "text": "Likes tea", "event": "ADD"}]})";

kolv::Task<std::vector<std::vector<float>>> embed(kolv::embedding::EmbeddingClient& embedder,
                                                  int i) {
  std::vector<std::string> texts{text_of(i)};
  co_return co_await embedder.embed(texts);
}

// The requests of one add with inference, made through the clients alone: the fact chat,
// the fact embedding, the decision chat and the embedding of the added text.
kolv::Task<int> inference_requests(const kolv::store::EngineServices& services, int i) {
  const auto format = kolv::llm::ResponseFormat::json();
  const std::vector<std::string> texts{"Likes tea"};
  auto facts = co_await services.llm->chat_completion(
      kolv::store::fact_extraction_messages(kolv::store::FACT_EXTRACTION_PROMPT, "2025-01-01",
                                            "user: " + text_of(i)),
      &format);
  if (!facts) co_return kolv::fail(std::move(facts.error()));
  if (auto v = co_await services.embedder->embed(texts); !v)
    co_return kolv::fail(std::move(v.error()));
  const std::vector<kolv::llm::LlmMessage> decide = {kolv::llm::LlmMessage::user(
      kolv::store::build_update_memory_prompt(std::nullopt, "[]", R"(["Likes tea"])"))};
  auto decided = co_await services.llm->chat_completion(decide, &format);
  if (!decided) co_return kolv::fail(std::move(decided.error()));
  if (auto v = co_await services.embedder->embed(texts); !v)
    co_return kolv::fail(std::move(v.error()));
  co_return 4;
}

auto search(MemoryEngine& engine, int i) {
  return engine.search(text_of(i), std::string("bench-user"), std::nullopt, std::nullopt, 5,
                       std::nullopt, false);
}

// The engine and the services it runs on: the baselines call the same clients.
struct BenchEngine {
  kolv::store::EngineServices services;
  std::shared_ptr<MemoryEngine> engine;
};

BenchEngine build_engine(kolv::runtime::Runtime& rt,
                         const kolv::config::MemoryEngineConfig& config) {
  auto services =
      check(kolv::runtime::block_on(rt, kolv::store::create_services(config)), "engine");
  auto engine = MemoryEngine::create(config, services);
  return {std::move(services), std::move(engine)};
}

// Mean milliseconds of `count` operations run one after another.
template <class MakeTask>
double sequential_ms(kolv::runtime::Runtime& rt, int count, MakeTask make) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) check(kolv::runtime::block_on(rt, make(i)), "operation");
  return ms(Clock::now() - start) / count;
}

// Milliseconds for `count` operations with at most `in_flight` running at once.
template <class MakeTask>
double overlapped_ms(kolv::runtime::Runtime& rt, int count, int in_flight, MakeTask make) {
  const auto start = Clock::now();
  for (int done = 0; done < count;) {
    const int batch = std::min(in_flight, count - done);
    std::vector<decltype(asio::co_spawn(rt.make_strand(), make(0), asio::use_future))> futures;
    for (int i = 0; i < batch; ++i) {
      futures.push_back(asio::co_spawn(rt.make_strand(), make(done + i), asio::use_future));
    }
    for (auto& f : futures) check(f.get(), "operation");
    done += batch;
  }
  return ms(Clock::now() - start);
}

void zero_latency(kolv::runtime::Runtime& rt, int count) {
  kolv::testing::PeerProcess peer("openai_peer.py", {"--dims", "256", "--chat-reply", kChatReply});
  auto [services, engine] = build_engine(rt, config_for(peer.url("/v1")));

  // Warm the connections, then time the bare embedding round trip through the same client.
  for (int i = 0; i < 50; ++i)
    check(kolv::runtime::block_on(rt, raw_add(*engine, -1 - i)), "warm-up");
  const double embed_ms =
      sequential_ms(rt, count, [&](int i) { return embed(*services.embedder, i); });
  const double add_ms = sequential_ms(rt, count, [&](int i) { return raw_add(*engine, i); });
  const double search_ms = sequential_ms(rt, count, [&](int i) { return search(*engine, i); });
  const double add_par =
      overlapped_ms(rt, count, kInFlight, [&](int i) { return raw_add(*engine, count + i); });
  const double search_par =
      overlapped_ms(rt, count, kInFlight, [&](int i) { return search(*engine, i); });
  const int inferred = count / 4;
  const double inferred_bare_ms =
      sequential_ms(rt, inferred, [&](int i) { return inference_requests(services, i); });
  const double inferred_ms =
      sequential_ms(rt, inferred, [&](int i) { return inferred_add(*engine, i); });

  std::printf("zero-latency peer, %d operations each, index of %d memories at the end\n", count,
              2 * count + 50);
  std::printf("  embedding round trip (client alone)   %8.3f ms\n", embed_ms);
  std::printf("  raw add, one at a time                %8.3f ms  %8.0f /s  engine's own %.3f ms\n",
              add_ms, 1000.0 / add_ms, add_ms - embed_ms);
  std::printf("  search, one at a time                 %8.3f ms  %8.0f /s  engine's own %.3f ms\n",
              search_ms, 1000.0 / search_ms, search_ms - embed_ms);
  std::printf("  its 4 requests (clients alone)        %8.3f ms\n", inferred_bare_ms);
  std::printf("  add with inference (4 round trips)    %8.3f ms  %8.0f /s  engine's own %.3f ms\n",
              inferred_ms, 1000.0 / inferred_ms, inferred_ms - inferred_bare_ms);
  std::printf("  raw add, %d in flight                 %8.0f /s\n", kInFlight,
              count * 1000.0 / add_par);
  std::printf("  search, %d in flight                  %8.0f /s\n", kInFlight,
              count * 1000.0 / search_par);
}

void delayed_peer(kolv::runtime::Runtime& rt, const char* peer_name, const std::string& base_url,
                  int delay_ms) {
  auto [services, engine] = build_engine(rt, config_for(base_url));
  // Open the connections first, as a running application has them.
  overlapped_ms(rt, kInFlight, kInFlight, [&](int i) { return raw_add(*engine, -1 - i); });

  // Median of a few rounds of 64 operations at once.
  auto median_ms = [&](auto make) {
    std::vector<double> rounds;
    for (int r = 0; r < 5; ++r) rounds.push_back(overlapped_ms(rt, kInFlight, kInFlight, make));
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
  };
  // The same requests made straight through the embedding client: what the peer itself
  // allows when 64 requests arrive at once.
  const double bare = median_ms([&](int i) { return embed(*services.embedder, i); });
  const double adds = median_ms([&](int i) { return raw_add(*engine, i); });
  const double searches = median_ms([&](int i) { return search(*engine, i); });
  const double inferred = median_ms([&](int i) { return inferred_add(*engine, i); });
  std::printf(
      "%d ms %s, %d operations in flight, median of 5 rounds (ideal: the round trips "
      "of one operation)\n",
      delay_ms, peer_name, kInFlight);
  std::printf("  embedding calls, client alone  %7.1f ms  %.3fx ideal\n", bare, bare / delay_ms);
  std::printf("  raw adds                       %7.1f ms  %.3fx ideal  %.3fx client alone\n", adds,
              adds / delay_ms, adds / bare);
  std::printf("  searches                       %7.1f ms  %.3fx ideal  %.3fx client alone\n",
              searches, searches / delay_ms, searches / bare);
  std::printf("  adds with inference            %7.1f ms  %.3fx ideal  %.3fx client alone\n",
              inferred, inferred / (4.0 * delay_ms), inferred / (4.0 * bare));
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto rt = kolv::runtime::Runtime::start();
  if (!rt) die(rt.error());
  zero_latency(**rt, count);
  {
    kolv::testing::PeerProcess python_peer("openai_peer.py",
                                           {"--delay-ms", "50", "--chat-reply", kChatReply});
    delayed_peer(**rt, "Python peer", python_peer.url("/v1"), 50);
  }
  kolv::bench::InProcessPeer native_peer(std::chrono::milliseconds(50), kChatReply);
  delayed_peer(**rt, "in-process peer", native_peer.url("/v1"), 50);
  return 0;
}
