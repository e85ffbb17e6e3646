// The span context of one task: the span that is current while the task's handlers run.
#pragma once

#include <atomic>
#include <memory>

#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

// One per task (and per branch of a join). Only the task's own handlers touch it, one at a
// time; the atomic only keeps a stray reader from another thread well defined.
struct TaskContext {
  std::atomic<SpanId> span{0};
};

using ContextHandle = std::shared_ptr<TaskContext>;

// The context of the handler running on this thread, or nullptr outside any task.
const ContextHandle* current_context();

// The current span of the running task; 0 outside any task or span.
SpanId current_span();

// A fresh context whose current span is the running task's current span: for a task that
// is started from inside another one and should nest under it.
ContextHandle fork_context();

// Makes `context` the running one on this thread until the guard goes.
class ContextScope {
 public:
  explicit ContextScope(const ContextHandle& context);
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const ContextHandle* previous_;
};

}  // namespace kolv::telemetry
