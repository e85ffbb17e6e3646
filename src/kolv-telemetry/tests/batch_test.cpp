#include "kolv/telemetry/batch.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolv/telemetry/env.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::telemetry {
namespace {

using namespace std::chrono_literals;

// Records each batch; can be held shut (to fill the queue) and told to fail.
class Gate final : public SpanExporter {
 public:
  std::optional<ExportFailure> export_batch(const std::vector<SpanData>& batch,
                                            std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    std::vector<std::string> names;
    for (const auto& s : batch) names.push_back(s.name);
    batches_.push_back(names);
    timeouts_.push_back(timeout);
    if (fail_) return ExportFailure{batch.size(), "collector down"};
    return std::nullopt;
  }
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void set_fail(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool entered_ = false;
  bool fail_ = false;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::chrono::milliseconds> timeouts_;
};

SpanData named(std::string name) {
  SpanData s;
  s.name = std::move(name);
  return s;
}

struct Made {
  Gate* gate;
  std::unique_ptr<BatchSpanProcessor> processor;
};

Made make(BatchConfig config) {
  auto gate = std::make_unique<Gate>();
  Gate* raw = gate.get();
  return {raw, std::make_unique<BatchSpanProcessor>(std::move(gate), config)};
}

BatchConfig config(std::size_t queue, std::size_t batch) {
  BatchConfig c;
  c.schedule_delay = 1h;  // only a full batch, a flush or shutdown sends anything
  c.export_timeout = 1234ms;
  c.max_queue_size = queue;
  c.max_export_batch_size = batch;
  return c;
}

TEST(BatchSpanProcessor, FlushSendsEverythingQueuedInBatchesOfTheConfiguredSize) {
  auto [gate, processor] = make(config(100, 2));
  gate->set_open(false);
  for (auto n : {"a", "b", "c", "d", "e"}) processor->on_end(named(n));
  gate->set_open(true);
  ASSERT_TRUE(processor->force_flush(10s));
  std::vector<std::string> all;
  for (const auto& b : gate->batches()) {
    EXPECT_LE(b.size(), 2u);
    all.insert(all.end(), b.begin(), b.end());
  }
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  for (auto t : gate->timeouts()) EXPECT_EQ(t, 1234ms);
}

TEST(BatchSpanProcessor, AFullQueueDropsAndTheDropIsReportedAtDebug) {
  ScopedCapture capture;
  auto [gate, processor] = make(config(3, 1));
  gate->set_open(false);
  processor->on_end(named("first"));
  gate->wait_entered();  // "first" is out of the queue and held in the exporter
  for (auto n : {"q1", "q2", "q3", "lost1", "lost2"}) processor->on_end(named(n));
  gate->set_open(true);
  ASSERT_TRUE(processor->force_flush(10s));
  std::vector<std::string> all;
  for (const auto& b : gate->batches()) all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(all, (std::vector<std::string>{"first", "q1", "q2", "q3"}));
  std::uint64_t dropped = 0;
  for (const auto& e : capture->events()) {
    if (e.message != "spans dropped") continue;
    EXPECT_EQ(e.level, Level::Debug);
    EXPECT_EQ(e.target, "kolv_telemetry::batch");
    EXPECT_EQ(e.fields[1].value, FieldValue(std::string("queue full")));
    dropped += std::get<std::uint64_t>(e.fields[0].value);
  }
  EXPECT_EQ(dropped, 2u);
}

TEST(BatchSpanProcessor, AFailedExportDropsTheBatchAndSaysWhy) {
  ScopedCapture capture;
  auto [gate, processor] = make(config(10, 10));
  gate->set_fail(true);
  processor->on_end(named("x"));
  processor->on_end(named("y"));
  ASSERT_TRUE(processor->force_flush(10s));
  gate->set_fail(false);
  processor->on_end(named("z"));
  ASSERT_TRUE(processor->force_flush(10s));
  EXPECT_EQ(gate->batches().size(), 2u);
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "spans dropped");
  EXPECT_EQ(events[0].fields[0].value, FieldValue(std::uint64_t{2}));
  EXPECT_EQ(events[0].fields[2].value, FieldValue(std::string("collector down")));
}

TEST(BatchSpanProcessor, ShutdownExportsWhatIsLeftOnceAndThenRefuses) {
  auto [gate, processor] = make(config(10, 10));
  processor->on_end(named("left over"));
  EXPECT_EQ(processor->shutdown(), std::nullopt);
  EXPECT_EQ(gate->batches(), (std::vector<std::vector<std::string>>{{"left over"}}));
  EXPECT_TRUE(processor->shutdown().has_value());
  processor->on_end(named("after"));  // reaches a stopped processor: kept nowhere
  EXPECT_FALSE(processor->force_flush(1s));
  EXPECT_EQ(gate->batches().size(), 1u);
}

TEST(BatchSpanProcessor, TheScheduleDelaySendsWithoutAFlush) {
  BatchConfig c = config(10, 10);
  c.schedule_delay = 1ms;
  auto [gate, processor] = make(c);
  gate->set_open(false);
  processor->on_end(named("timed"));
  gate->wait_entered();  // reached the exporter with nobody asking for it
  gate->set_open(true);
  processor->shutdown();
  EXPECT_EQ(gate->batches(), (std::vector<std::vector<std::string>>{{"timed"}}));
}

// A collector that takes calls and stops answering: the first call is held until release();
// after it, unless it answers, each call is held for all the time it is given and then fails.
class Silent final : public SpanExporter {
 public:
  explicit Silent(bool answers) : answers_(answers) {}
  std::optional<ExportFailure> export_batch(const std::vector<SpanData>& batch,
                                            std::chrono::milliseconds timeout) override {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    timeouts_.push_back(timeout);
    changed_.notify_all();
    if (timeouts_.size() == 1) {
      changed_.wait(lock, [&] { return released_; });
    } else if (!answers_) {
      changed_.wait_until(lock, until, [] { return false; });
    }
    if (answers_) return std::nullopt;
    return ExportFailure{batch.size(), "deadline exceeded"};
  }
  void wait_first() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !timeouts_.empty(); });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::chrono::milliseconds> timeouts() {
    std::lock_guard lock(mutex_);
    return timeouts_;
  }

 private:
  const bool answers_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::vector<std::chrono::milliseconds> timeouts_;
};

// Spans dropped, by reason, as the DEBUG events count them.
std::map<std::string, std::uint64_t> dropped_by_reason(const std::vector<EventRecord>& events) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : events) {
    if (e.message != "spans dropped") continue;
    out[std::get<std::string>(e.fields[1].value)] += std::get<std::uint64_t>(e.fields[0].value);
  }
  return out;
}

// Shutdown as a whole takes at most the export timeout, whatever is queued: each export gets
// what is left of it, and what is queued when it runs out is dropped and counted.
TEST(BatchSpanProcessor, ShutdownAgainstASilentCollectorIsBoundedByTheExportTimeout) {
  struct Case {
    std::chrono::milliseconds bound;
    bool answers;
    std::size_t max_exports;
  };
  const std::vector<Case> cases = {
      // The first export ends after the bound: nothing more is tried.
      {0ms, false, 1},
      // At most one more export starts after shutdown, and it is held until the bound.
      {100ms, false, 2},
      // A collector that answers gets everything, one batch at a time.
      {kForever, true, 10},
  };
  for (const auto& c : cases) {
    ScopedCapture capture;
    BatchConfig bc = config(100, 1);
    bc.export_timeout = c.bound;
    auto owned = std::make_unique<Silent>(c.answers);
    Silent* silent = owned.get();
    BatchSpanProcessor processor(std::move(owned), bc);
    processor.on_end(named("first"));
    silent->wait_first();  // the export thread is busy: the rest stays queued
    for (int i = 0; i < 9; ++i) processor.on_end(named("queued"));
    // Two callers: the one that finds shutdown begun releases the held export, so the whole
    // final flush runs after the bound started.
    std::atomic<int> refused = 0;
    const auto stop = [&] {
      if (processor.shutdown()) {
        ++refused;
        silent->release();
      }
    };
    std::thread other(stop);
    stop();
    other.join();
    EXPECT_EQ(refused, 1);
    const auto timeouts = silent->timeouts();
    EXPECT_GE(timeouts.size(), 1u);
    EXPECT_LE(timeouts.size(), c.max_exports) << c.bound.count();
    for (auto t : timeouts) EXPECT_LE(t, c.bound);
    const auto dropped = dropped_by_reason(capture->events());
    if (c.answers) {
      EXPECT_EQ(timeouts.size(), 10u);
      EXPECT_TRUE(dropped.empty());
      continue;
    }
    const std::uint64_t tried = timeouts.size();
    EXPECT_EQ(dropped, (std::map<std::string, std::uint64_t>{{"export failed", tried},
                                                             {"shutdown timed out", 10 - tried}}))
        << c.bound.count();
  }
}

// The threads of this process, by kernel id.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  ::closedir(dir);
  return ids;
}

// The scheduler's state letter of a thread: 'S' while it sleeps, 'R' while it runs or could.
char thread_state(const std::string& id) {
  std::ifstream stat("/proc/self/task/" + id + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// True once the thread has gone to sleep and then stayed asleep at every later look; a thread
// that polls is seen running.
bool settles_asleep(const std::string& id) {
  int asleep = 0;
  for (int look = 0; look < 400000 && asleep < 1000; ++look) {
    asleep = thread_state(id) == 'S' ? asleep + 1 : 0;
    ::sched_yield();
  }
  return asleep >= 1000;
}

TEST(BatchSpanProcessor, AnIdleExportThreadSleepsWhateverTheDelay) {
  // A sanitizer runtime starts a thread of its own at the first thread creation: let that
  // happen before the threads are counted.
  std::thread([] {}).join();
  for (const char* delay : {"0", "9223372036854775808", "18446744073709551615"}) {
    ::setenv("OTEL_BSP_SCHEDULE_DELAY", delay, 1);
    BatchConfig c = BatchConfig::from_env().value();
    ::unsetenv("OTEL_BSP_SCHEDULE_DELAY");
    const auto before = thread_ids();
    auto [gate, processor] = make(c);
    std::vector<std::string> started;
    for (const auto& id : thread_ids())
      if (!before.contains(id)) started.push_back(id);
    ASSERT_EQ(started.size(), 1u) << delay;
    EXPECT_TRUE(settles_asleep(started[0])) << delay << ": idle before any span";
    processor->on_end(named("one"));
    if (c.schedule_delay == 0ms) {
      gate->wait_entered();  // a delay of 0 sends at once, unasked
    } else {
      ASSERT_TRUE(processor->force_flush(10s));
    }
    EXPECT_TRUE(settles_asleep(started[0])) << delay << ": idle after a span";
    EXPECT_EQ(processor->shutdown(), std::nullopt);
    EXPECT_EQ(gate->batches(), (std::vector<std::vector<std::string>>{{"one"}})) << delay;
  }
}

TEST(BatchConfig, VariablesReplaceTheDefaultsWhenTheyHoldNumbers) {
  const char* names[] = {"OTEL_BSP_SCHEDULE_DELAY", "OTEL_BSP_EXPORT_TIMEOUT",
                         "OTEL_BSP_MAX_QUEUE_SIZE", "OTEL_BSP_MAX_EXPORT_BATCH_SIZE"};
  for (auto n : names) ::unsetenv(n);
  BatchConfig d = BatchConfig::from_env().value();
  EXPECT_EQ(d.schedule_delay, 5000ms);
  EXPECT_EQ(d.export_timeout, 30000ms);
  EXPECT_EQ(d.max_queue_size, 2048u);
  EXPECT_EQ(d.max_export_batch_size, 512u);
  ::setenv("OTEL_BSP_SCHEDULE_DELAY", "50", 1);
  ::setenv("OTEL_BSP_EXPORT_TIMEOUT", "soon", 1);
  ::setenv("OTEL_BSP_MAX_QUEUE_SIZE", "100", 1);
  ::setenv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500", 1);
  BatchConfig c = BatchConfig::from_env().value();
  EXPECT_EQ(c.schedule_delay, 50ms);
  EXPECT_EQ(c.export_timeout, 30000ms);
  EXPECT_EQ(c.max_queue_size, 100u);
  EXPECT_EQ(c.max_export_batch_size, 100u);  // never more than the queue holds
  for (auto n : names) ::unsetenv(n);
}

TEST(BatchConfig, DurationsPastTheRangeMeanForever) {
  for (const char* text : {"9223372036854775808", "18446744073709551615", "99999999999999999999"}) {
    ::setenv("OTEL_BSP_SCHEDULE_DELAY", text, 1);
    ::setenv("OTEL_BSP_EXPORT_TIMEOUT", text, 1);
    const BatchConfig c = BatchConfig::from_env().value();
    EXPECT_EQ(c.schedule_delay, kForever) << text;
    EXPECT_EQ(c.export_timeout, kForever) << text;
  }
  ::unsetenv("OTEL_BSP_SCHEDULE_DELAY");
  ::unsetenv("OTEL_BSP_EXPORT_TIMEOUT");
}

}  // namespace
}  // namespace kolv::telemetry
