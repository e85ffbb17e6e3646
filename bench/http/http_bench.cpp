// Embedding requests against a local endpoint through OpenAICompatibleEmbedding: the whole
// client path (request body, HTTP transfer, reply reading). Driven by bench/http/run.py.
//
// Usage: kolv_http_bench <base_url> <requests> <in_flight>
// Prints one JSON line: {"client":"kolv","requests":N,"in_flight":K,"seconds":S,"rps":R}.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "kolv/runtime/runtime.hpp"
#include "openai.hpp"

namespace {

using namespace kolv;

// One of `in_flight` workers: its share of the requests, one after another.
Task<std::size_t> worker(embedding::OpenAICompatibleEmbedding& client, std::size_t count,
                         std::size_t id) {
  // Holds the vector length of this worker's last reply; it stays 0 when `count` is 0.
  std::size_t dims = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<std::string> texts = {"benchmark text " + std::to_string(id) + "-" +
                                            std::to_string(i)};
    auto vectors = co_await client.embed(texts);
    if (!vectors) co_return fail(std::move(vectors.error()));
    // A reply with no vectors counts as a failure, like a transport error.
    if (vectors->empty()) co_return fail(KolvError::other("empty reply"));
    dims = vectors->front().size();
  }
  co_return dims;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <base_url> <requests> <in_flight>\n", argv[0]);
    return 2;
  }
  const std::string base_url = argv[1];
  const std::size_t requests = std::stoul(argv[2]);
  const std::size_t in_flight = std::stoul(argv[3]);

  auto rt = runtime::Runtime::start(4);
  if (!rt) return 1;
  config::EmbeddingConfig config;
  config.base_url = base_url;
  config.model = "bench";
  embedding::OpenAICompatibleEmbedding client(config, (*rt)->executor());

  auto run = [&](std::size_t total) {
    std::vector<std::future<Result<std::size_t>>> workers;
    for (std::size_t w = 0; w < in_flight; ++w) {
      // Splits `total` so the shares add up to it, with the remainder going one each to the first
      // workers: 10 requests over 4 workers give 3, 3, 2, 2.
      const std::size_t share = total / in_flight + (w < total % in_flight ? 1 : 0);
      workers.push_back(
          asio::co_spawn((*rt)->make_strand(), worker(client, share, w), asio::use_future));
    }
    for (auto& f : workers) {
      // Blocks until that worker finishes. The first failure is printed and stops the check of the
      // remaining workers.
      auto done = f.get();
      if (!done) {
        std::fprintf(stderr, "%s\n", done.error().display().c_str());
        return false;
      }
    }
    return true;
  };

  // An untimed run of at most 200 requests before timing starts.
  if (!run(std::min<std::size_t>(requests, 200))) return 1;  // warm up: connections, caches
  const auto start = std::chrono::steady_clock::now();
  // Only this second run is timed.
  if (!run(requests)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "{\"client\":\"kolv\",\"requests\":%zu,\"in_flight\":%zu,\"seconds\":%.6f,"
      "\"rps\":%.1f}\n",
      requests, in_flight, seconds, static_cast<double>(requests) / seconds);
  return 0;
}
