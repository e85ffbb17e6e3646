// Telemetry figures, one measurement per process (telemetry starts once per process):
//
//   kolv_telemetry_bench engine none|ENDPOINT [OPERATIONS]
//       raw adds, then searches, one at a time against a zero-latency in-process peer, with
//       no subscriber (none) or with init_telemetry's pipeline exporting to ENDPOINT; prints
//       "add_per_s N", "search_per_s N" and the process's CPU time per operation
//       ("add_cpu_us N", "search_cpu_us N": every thread, the export thread's included), which
//       a loaded machine disturbs far less than the wall clock.
//   kolv_telemetry_bench spans ENDPOINT COUNT
//       COUNT spans (three fields and one event each) exported to ENDPOINT, timed from the
//       first span to the end of shutdown; prints "spans_per_s N".
// bench/telemetry/run.py runs both beside their baselines.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_config.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "kolv/telemetry/trace.hpp"
#include "kolv/telemetry_otlp/setup.hpp"
#include "local_peer.hpp"

namespace {

using kolv::Result;
using kolv::store::MemoryEngine;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kolv_telemetry_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// User and system time of every thread of the process so far, in microseconds.
double cpu_us() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void start_telemetry(const std::string& endpoint) {
  kolv::config::TelemetryConfig config;
  config.otlp_endpoint = endpoint;
  config.service_name = "kolv-bench";
  check(kolv::telemetry::init(config), "init");
}

int engine(const std::string& endpoint, int count) {
  if (endpoint != "none") start_telemetry(endpoint);
  kolv::bench::InProcessPeer peer(std::chrono::milliseconds(0), "{}");
  auto rt = kolv::runtime::Runtime::start(4);
  if (!rt) die(rt.error());
  auto engine = check(
      kolv::runtime::block_on(**rt, MemoryEngine::create(config_for(peer.url("/v1")))), "engine");
  auto add = [&](int i) {
    return engine->add({{"user", text_of(i)}}, std::string("bench-user"), std::nullopt,
                       std::nullopt, std::nullopt, false);
  };
  auto search = [&](int i) {
    return engine->search(text_of(i), std::string("bench-user"), std::nullopt, std::nullopt, 5,
                          std::nullopt, false);
  };
  for (int i = 0; i < 200; ++i) check(kolv::runtime::block_on(**rt, add(-1 - i)), "warm-up");
  double cpu = cpu_us();
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) check(kolv::runtime::block_on(**rt, add(i)), "add");
  const double add_s = seconds(Clock::now() - start);
  const double add_cpu = cpu_us() - cpu;
  cpu = cpu_us();
  start = Clock::now();
  for (int i = 0; i < count; ++i) check(kolv::runtime::block_on(**rt, search(i)), "search");
  const double search_s = seconds(Clock::now() - start);
  const double search_cpu = cpu_us() - cpu;
  std::printf("add_per_s %.1f\nsearch_per_s %.1f\nadd_cpu_us %.2f\nsearch_cpu_us %.2f\n",
              count / add_s, count / search_s, add_cpu / count, search_cpu / count);
  engine.reset();
  if (endpoint != "none") kolv::telemetry::shutdown();
  return 0;
}

int spans(const std::string& endpoint, int count) {
  start_telemetry(endpoint);
  using kolv::telemetry::Level;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    kolv::telemetry::Span span(Level::Info, "kolv_bench", "operation",
                               kolv::telemetry::Fields{{"user_id", std::string("Some(\"u1\")")},
                                                       {"index", static_cast<std::uint64_t>(i)},
                                                       {"infer", false}});
    kolv::telemetry::event(span.id(), Level::Info, "kolv_bench", "done",
                           kolv::telemetry::Fields{{"count", std::uint64_t{1}}});
  }
  kolv::telemetry::shutdown();
  std::printf("spans_per_s %.1f\n", count / seconds(Clock::now() - start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: kolv_telemetry_bench engine|spans ENDPOINT [COUNT]");
  const std::string what = argv[1];
  const std::string endpoint = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 5000;
  if (what == "engine") return engine(endpoint, count);
  if (what == "spans") return spans(endpoint, count);
  die("unknown measurement " + what);
}
