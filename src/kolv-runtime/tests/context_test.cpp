// The span context follows each task across threads, strands and join branches.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "kolv/runtime/oneshot.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/telemetry/testing/capture.hpp"

namespace kolv::runtime {
namespace {

using telemetry::Level;

constexpr std::string_view kTarget = "kolv_runtime::context_test";

// Returns a record's op field read as a 64-bit unsigned value. A record without one fails the test
// and yields 0.
std::uint64_t op_of(const telemetry::Fields& fields) {
  for (const auto& f : fields) {
    if (f.name == "op") return std::get<std::uint64_t>(f.value);
  }
  ADD_FAILURE() << "record without an op field";
  return 0;
}

telemetry::Fields op_field(std::uint64_t op) {
  return {{"op", op}};
}

// Three ways of resuming elsewhere: a post through the scheduler, a timer, and a value sent
// by a plain thread (the resume then comes from outside the pool).
asio::awaitable<void> hop(std::uint64_t op) {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  // The delay depends on op, from 50 to 170 microseconds, so concurrent operations resume in a
  // shuffled order.
  asio::steady_timer timer(ex, std::chrono::microseconds(50 + op % 7 * 20));
  co_await timer.async_wait(asio::use_awaitable);
  OneShot<int> shot(ex);
  // The send comes from a thread outside the pool. The jthread is joined as hop returns, after the
  // value has arrived.
  std::jthread sender([s = shot.sender()]() mutable { s.send(1); });
  co_await shot.receive();
}

asio::awaitable<Result<int>> branch(std::uint64_t op, std::string_view name) {
  telemetry::event(Level::Debug, kTarget, "branch start", op_field(op));
  co_await hop(op);
  // The event before this span must nest under the caller's span; the events after it must nest
  // under this one, even after hops to other threads.
  telemetry::Span child(Level::Debug, kTarget, name, op_field(op));
  co_await hop(op);
  telemetry::event(Level::Debug, kTarget, "inside branch span", op_field(op));
  co_return 1;
}

asio::awaitable<int> operation(std::uint64_t op) {
  telemetry::Span span(Level::Info, kTarget, "operation", op_field(op));
  telemetry::event(Level::Info, kTarget, "started", op_field(op));
  co_await hop(op);
  {
    telemetry::Span step(Level::Debug, kTarget, "step", op_field(op));
    co_await hop(op);
    telemetry::event(Level::Debug, kTarget, "inside step", op_field(op));
  }
  telemetry::event(Level::Debug, kTarget, "after step", op_field(op));
  // Both branches run concurrently, and each must see the operation span as its parent, never the
  // other branch's span.
  co_await join(branch(op, "left"), branch(op, "right"));
  co_await hop(op);
  telemetry::event(Level::Info, kTarget, "finished", op_field(op));
  co_return 0;
}

// 96 operations on separate strands of a four-thread pool interleave freely. Every non-root span
// must name its own operation's root as parent, and every event must sit under a span of its own
// operation.
TEST(SpanContext, EveryRecordOfManyConcurrentOperationsNestsUnderItsOwnOperation) {
  telemetry::ScopedCapture capture;
  auto rt = Runtime::start(4);
  ASSERT_TRUE(rt) << rt.error();
  constexpr std::uint64_t kOperations = 96;
  std::vector<std::future<int>> running;
  for (std::uint64_t op = 0; op < kOperations; ++op) {
    // One strand per operation keeps each operation serial while the operations run in parallel
    // with one another.
    running.push_back(asio::co_spawn((*rt)->make_strand(), operation(op), asio::use_future));
  }
  for (auto& f : running) f.get();

  std::map<telemetry::SpanId, telemetry::SpanRecord> spans;
  std::map<std::uint64_t, telemetry::SpanId> root_of;
  for (const auto& s : capture->spans()) {
    spans[s.id] = s;
    // Only "operation" spans are roots, and root_of maps each op number to its root's span id.
    if (s.name == "operation") root_of[op_of(s.fields)] = s.id;
  }
  ASSERT_EQ(root_of.size(), kOperations);
  for (const auto& [id, s] : spans) {
    const std::uint64_t op = op_of(s.fields);
    if (s.name == "operation") {
      // A parent of 0 means the span has no parent at all.
      EXPECT_EQ(s.parent, 0u) << "an operation nested under another task's span";
    } else {
      EXPECT_EQ(s.parent, root_of[op]) << s.name << " of operation " << op;
    }
  }
  // Which span each event must sit under, by message.
  std::map<std::string, std::string> expected_parent = {
      {"started", "operation"},      {"inside step", "step"},     {"after step", "operation"},
      {"branch start", "operation"}, {"inside branch span", "?"}, {"finished", "operation"},
  };
  std::map<std::string, int> seen;
  for (const auto& e : capture->events()) {
    const std::uint64_t op = op_of(e.fields);
    ASSERT_TRUE(spans.contains(e.parent)) << e.message << " of operation " << op;
    const auto& parent = spans[e.parent];
    EXPECT_EQ(op_of(parent.fields), op) << e.message << " under another operation's span";
    // at() throws for any message not listed, so an unexpected event fails the test.
    const std::string& want = expected_parent.at(e.message);
    // "?" marks the event logged inside a branch span, which may belong to either the left or the
    // right branch.
    if (want == "?") {
      EXPECT_TRUE(parent.name == "left" || parent.name == "right") << parent.name;
    } else {
      EXPECT_EQ(parent.name, want) << e.message;
    }
    ++seen[e.message];
  }
  EXPECT_EQ(seen["started"], static_cast<int>(kOperations));
  // Two branches per operation give twice as many of each branch event, 192 for 96 operations.
  EXPECT_EQ(seen["branch start"], static_cast<int>(2 * kOperations));
  EXPECT_EQ(seen["inside branch span"], static_cast<int>(2 * kOperations));
  EXPECT_EQ(seen["finished"], static_cast<int>(kOperations));
}

TEST(SpanContext, BothBranchesOfAJoinNestUnderTheCallerNotUnderEachOther) {
  telemetry::ScopedCapture capture;
  auto rt = Runtime::start(2);
  ASSERT_TRUE(rt) << rt.error();
  block_on(**rt, operation(7));
  std::map<std::string, telemetry::SpanRecord> by_name;
  for (const auto& s : capture->spans()) by_name[s.name] = s;
  ASSERT_TRUE(by_name.contains("left") && by_name.contains("right"));
  EXPECT_EQ(by_name["left"].parent, by_name["operation"].id);
  EXPECT_EQ(by_name["right"].parent, by_name["operation"].id);
  std::map<telemetry::SpanId, int> inside;
  for (const auto& e : capture->events()) {
    if (e.message == "inside branch span") ++inside[e.parent];
  }
  // Each branch logs once inside its own span. If one branch's event landed under the other's
  // span, the counts would read 2 and 0.
  EXPECT_EQ(inside[by_name["left"].id], 1);
  EXPECT_EQ(inside[by_name["right"].id], 1);
}

TEST(SpanContext, AnExplicitParentWinsAndNothingNestsOutsideATask) {
  telemetry::ScopedCapture capture;
  telemetry::event(Level::Info, kTarget, "outside", op_field(0));
  {
    telemetry::Span outside(Level::Info, kTarget, "outside span", op_field(0));
    telemetry::event(Level::Info, kTarget, "inside outside span", op_field(0));
  }
  auto rt = Runtime::start(1);
  ASSERT_TRUE(rt) << rt.error();
  const telemetry::SpanId chosen = 4242;
  // A coroutine lambda's captures live in the lambda object, which is a temporary here, so the id
  // travels as a parameter kept in the coroutine frame.
  block_on(**rt, [](telemetry::SpanId chosen) -> asio::awaitable<int> {
    telemetry::Span span(Level::Info, kTarget, "operation", op_field(1));
    // An explicit parent overrides the current operation span even inside a task; 4242 need not
    // belong to any recorded span.
    telemetry::event(chosen, Level::Info, kTarget, "explicit", op_field(1));
    telemetry::Span child(Level::Info, kTarget, "explicit child", op_field(1), chosen);
    co_return 0;
  }(chosen));
  std::map<std::string, telemetry::SpanId> parent_of;
  for (const auto& s : capture->spans()) parent_of[s.name] = s.parent;
  for (const auto& e : capture->events()) parent_of[e.message] = e.parent;
  EXPECT_EQ(parent_of["outside"], 0u);
  EXPECT_EQ(parent_of["outside span"], 0u);
  // A thread outside any task has no context for a span to become current in.
  EXPECT_EQ(parent_of["inside outside span"], 0u);
  // An operation run directly by block_on has no enclosing span, so its parent is 0.
  EXPECT_EQ(parent_of["operation"], 0u);
  EXPECT_EQ(parent_of["explicit"], chosen);
  EXPECT_EQ(parent_of["explicit child"], chosen);
}

TEST(SpanContext, ASpanMovedOutOfItsMakerStaysCurrentUntilItEnds) {
  telemetry::ScopedCapture capture;
  auto rt = Runtime::start(1);
  ASSERT_TRUE(rt) << rt.error();
  block_on(**rt, []() -> asio::awaitable<int> {
    // The span is built inside make and moved out; after the move it must stay current until owned
    // is destroyed.
    auto make = [] { return telemetry::Span(Level::Info, kTarget, "made", op_field(2)); };
    {
      telemetry::Span owned = make();
      // The post resumes the coroutine after a scheduling point, so the moved span must survive
      // the switch.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      telemetry::event(Level::Info, kTarget, "under made", op_field(2));
    }
    telemetry::event(Level::Info, kTarget, "after made", op_field(2));
    co_return 0;
  }());
  const auto spans = capture->spans();
  // Exactly one span is recorded, so moving the span out of make does not produce a second record.
  ASSERT_EQ(spans.size(), 1u);
  std::map<std::string, telemetry::SpanId> parent_of;
  for (const auto& e : capture->events()) parent_of[e.message] = e.parent;
  EXPECT_EQ(parent_of["under made"], spans[0].id);
  // Once owned is destroyed, no span is current, so the later event has no parent.
  EXPECT_EQ(parent_of["after made"], 0u);
}

}  // namespace
}  // namespace kolv::runtime
