// Appends events to a history store and reads them back, printing events per second for an
// in-memory database and for a file, with one caller and with many callers at once.
//
//   kolv_history_bench [EVENTS] [DIRECTORY]
//
// EVENTS defaults to 10000; the file database goes in DIRECTORY (default: the temporary
// directory) and is removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <vector>

#include "kolv/core/id.hpp"
#include "kolv/history/sqlite.hpp"
#include "kolv/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using kolv::MemoryAction;
using kolv::Uuid;
using kolv::history::SqliteHistory;
using Clock = std::chrono::steady_clock;

// Event i is recorded against memory i % 100.
constexpr int kMemories = 100;
// The number of coroutines appending at once in the concurrent cases.
constexpr int kCallers = 64;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kolv_history_bench: %s\n", what.c_str());
  std::exit(1);
}

// Example: 10000 events in 0.5 s give 20000 events/s.
double per_second(int events, Clock::duration elapsed) {
  return events / std::chrono::duration<double>(elapsed).count();
}

// Appends events first, first + stride, and so on, each below `count`. With stride 64, callers 0
// to 63 split 0 to count - 1 between them without overlap; for instance, caller 5 appends 5, 69,
// 133 and so on. Each event's text carries its index.
asio::awaitable<kolv::Result<int>> append(SqliteHistory& store, const std::vector<Uuid>& memories,
                                          int first, int count, int stride) {
  for (int i = first; i < count; i += stride) {
    auto event =
        co_await store.add_event(memories[i % memories.size()], std::nullopt,
                                 "memory text number " + std::to_string(i), MemoryAction::Add);
    if (!event) co_return kolv::fail(std::move(event.error()));
  }
  co_return count;
}

// Sums the history lengths of every memory. When all appends succeeded, the sum equals the number
// of events appended.
asio::awaitable<kolv::Result<int>> read_back(SqliteHistory& store,
                                             const std::vector<Uuid>& memories) {
  int total = 0;
  for (const Uuid& memory : memories) {
    auto events = co_await store.get_history(memory);
    if (!events) co_return kolv::fail(std::move(events.error()));
    total += static_cast<int>(events->size());
  }
  co_return total;
}

void run_case(kolv::runtime::Runtime& rt, const std::string& label, const std::string& path,
              int events, bool concurrent) {
  // Each case opens its own store, so an in-memory case starts with an empty database.
  auto store = kolv::runtime::block_on(rt, SqliteHistory::create(path));
  if (!store) die(store.error().display());
  std::vector<Uuid> memories;
  for (int i = 0; i < kMemories; ++i) memories.push_back(kolv::core::new_memory_id());

  const auto t0 = Clock::now();
  if (concurrent) {
    // Each completion handler counts the latch down once; `wait` blocks this thread until all 64
    // callers have finished.
    std::latch done(kCallers);
    for (int c = 0; c < kCallers; ++c) {
      asio::co_spawn(rt.make_strand(), append(**store, memories, c, events, kCallers),
                     [&](std::exception_ptr, kolv::Result<int> r) {
                       // The first failing caller ends the whole process.
                       if (!r) die(r.error().display());
                       done.count_down();
                     });
    }
    done.wait();
  } else {
    auto appended = kolv::runtime::block_on(rt, append(**store, memories, 0, events, 1));
    if (!appended) die(appended.error().display());
  }
  const auto t1 = Clock::now();
  auto read = kolv::runtime::block_on(rt, read_back(**store, memories));
  if (!read) die(read.error().display());
  // Confirms that every event was stored before the read rate is reported.
  if (*read != events) die("read back " + std::to_string(*read) + " events");
  const auto t2 = Clock::now();

  std::printf("%-28s append %10.0f events/s   read back %10.0f events/s\n", label.c_str(),
              per_second(events, t1 - t0), per_second(events, t2 - t1));
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path();
  auto rt = kolv::runtime::Runtime::start(4);
  if (!rt) die(rt.error());

  std::printf("%d events over %d memories\n", events, kMemories);
  run_case(**rt, ":memory:, one caller", ":memory:", events, false);
  run_case(**rt, ":memory:, 64 callers", ":memory:", events, true);
  for (bool concurrent : {false, true}) {
    // The process id in the name keeps benchmarks running at the same time from sharing a file.
    const auto path = dir / ("kolv-history-bench-" + std::to_string(getpid()) + ".db");
    run_case(**rt, concurrent ? "file, 64 callers" : "file, one caller", path.string(), events,
             concurrent);
    // Removing the file after each case means the next case starts from an empty file.
    std::filesystem::remove(path);
  }
  return 0;
}
