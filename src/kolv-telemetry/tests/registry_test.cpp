// The installed subscriber end to end inside the process: console lines and exported spans.
#include "kolv/telemetry/registry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace kolv::telemetry {
namespace {

// Keeps each span handed to on_end, in order, behind a mutex.
class Recorded final : public SpanProcessor {
 public:
  void on_end(SpanData span) override {
    std::lock_guard lock(mutex_);
    spans_.push_back(std::move(span));
  }
  std::vector<SpanData> spans() {
    std::lock_guard lock(mutex_);
    return spans_;
  }

 private:
  std::mutex mutex_;
  std::vector<SpanData> spans_;
};

// A console that writes into a pipe the test reads back.
struct Pipe {
  int fds[2];
  Pipe() {
    // The read end is non-blocking so lines() stops once the pipe is drained instead of waiting.
    EXPECT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::vector<std::string> lines() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    std::vector<std::string> out;
    // A trailing piece without a newline is not returned.
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1) {
      // Drop the time stamp: everything after the first space.
      const std::string line = all.substr(start, end - start);
      // Levels are padded to five characters, so INFO keeps a leading space after this cut.
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }
};

// Two lowercase digits per byte, high half first: a byte 0x3c gives 3c.
std::string hex(const TraceId& id) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : id) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(Registry, ConsoleShowsTheFilteredEventsWithTheirSpansAndEverySpanIsExported) {
  Pipe pipe;
  auto processor = std::make_shared<Recorded>();
  // The console shows INFO and above except kolv_store::pipeline, without colour, into the pipe;
  // every span goes to the processor.
  auto registry = std::make_shared<Registry>(
      ConsoleLayer(LogFilter::parse("info,kolv_store::pipeline=off"), false, pipe.fds[1]),
      OtelBridge(processor));
  set_subscriber(registry);
  {
    Span add(Level::Info, "kolv_store::engine", "add",
             Fields{{"user_id", std::string("Some(\"u1\")")}});
    // A DEBUG span: exported, but left out of console chains.
    Span step(Level::Debug, "kolv_store::engine", "step", {}, add.id());
    event(step.id(), Level::Info, "kolv_store::engine", "inside step",
          Fields{{"count", std::uint64_t{3}}});
    // Filtered off the console, yet still recorded on add's exported span.
    event(add.id(), Level::Debug, "kolv_store::engine", "hidden on the console");
    event(add.id(), Level::Warn, "kolv_store::pipeline", "pipeline is off");
  }
  // Both spans have ended here, so this event reaches the console but no exported span.
  event(0, Level::Error, "kolv_vector", "outside every span");
  Span other(Level::Info, "kolv_store::engine", "search");
  // Move-assigning an empty Span closes search now, while the registry is still installed.
  other = Span();
  set_subscriber(nullptr);

  // The DEBUG span is not shown in the chain; the DEBUG event and the silenced target neither.
  EXPECT_EQ(pipe.lines(),
            (std::vector<std::string>{
                " INFO add{user_id=Some(\"u1\")}: kolv_store::engine: inside step count=3",
                "ERROR kolv_vector: outside every span"}));

  const auto spans = processor->spans();
  // One per Span: add, step and search.
  ASSERT_EQ(spans.size(), 3u);
  std::map<std::string, SpanData> by_name;
  for (const auto& s : spans) by_name[s.name] = s;
  const SpanData& add = by_name["add"];
  const SpanData& step = by_name["step"];
  EXPECT_EQ(add.parent_span_id, 0u);
  EXPECT_NE(add.span_id, 0u);
  EXPECT_EQ(step.parent_span_id, add.span_id);
  EXPECT_EQ(hex(step.trace_id), hex(add.trace_id));
  // search started with no open parent, so it begins its own trace.
  EXPECT_NE(hex(by_name["search"].trace_id), hex(add.trace_id));
  EXPECT_NE(hex(add.trace_id), std::string(32, '0'));
  EXPECT_LE(add.start_unix_nano, step.start_unix_nano);
  // step is declared after add, so it is destroyed, and ended, first.
  EXPECT_LE(step.end_unix_nano, add.end_unix_nano);
  EXPECT_LE(add.start_unix_nano, add.end_unix_nano);
  // Attributes: where it came from, then its fields.
  ASSERT_EQ(add.attributes.size(), 3u);
  EXPECT_EQ(add.attributes[0].name, "level");
  EXPECT_EQ(add.attributes[0].value, FieldValue(std::string("INFO")));
  EXPECT_EQ(add.attributes[1].name, "target");
  EXPECT_EQ(add.attributes[1].value, FieldValue(std::string("kolv_store::engine")));
  EXPECT_EQ(add.attributes[2].name, "user_id");
  // Every event goes to its span whatever the console filter says.
  ASSERT_EQ(add.events.size(), 2u);
  EXPECT_EQ(add.events[0].name, "hidden on the console");
  EXPECT_EQ(add.events[1].name, "pipeline is off");
  ASSERT_EQ(step.events.size(), 1u);
  EXPECT_EQ(step.events[0].name, "inside step");
  // The event's count field is its last attribute.
  EXPECT_EQ(step.events[0].attributes.back().value, FieldValue(std::uint64_t{3}));
}

TEST(Bridge, FreshIdsAreNeverZeroAndDoNotRepeat) {
  std::map<std::string, int> traces;
  std::map<std::uint64_t, int> spans;
  // 2000 draws of each kind; the map sizes below show no repeats.
  for (int i = 0; i < 2000; ++i) {
    ++traces[hex(random_trace_id())];
    ++spans[random_span_id()];
  }
  EXPECT_EQ(traces.size(), 2000u);
  EXPECT_EQ(spans.size(), 2000u);
  // 0 is what a root span carries as its parent id, so a fresh id must never be 0.
  EXPECT_FALSE(spans.contains(0));
}

}  // namespace
}  // namespace kolv::telemetry
