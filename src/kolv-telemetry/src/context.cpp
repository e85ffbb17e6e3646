#include "kolv/telemetry/context.hpp"

namespace kolv::telemetry {

namespace {
// Points at the handle held by the running handler, which outlives the handler's run.
thread_local const ContextHandle* t_context = nullptr;
}  // namespace

const ContextHandle* current_context() {
  return t_context;
}

SpanId current_span() {
  const ContextHandle* context = t_context;
  if (context == nullptr || !*context) return 0;
  return (*context)->span.load(std::memory_order_relaxed);
}

ContextHandle fork_context() {
  auto fresh = std::make_shared<TaskContext>();
  fresh->span.store(current_span(), std::memory_order_relaxed);
  return fresh;
}

ContextScope::ContextScope(const ContextHandle& context) : previous_(t_context) {
  t_context = &context;
}

ContextScope::~ContextScope() {
  t_context = previous_;
}

}  // namespace kolv::telemetry
