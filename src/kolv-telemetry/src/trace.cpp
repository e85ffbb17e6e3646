/*
 * Holds the process-wide subscriber and the Span handle that reports to it. set_subscriber swaps
 * the shared pointer under g_mutex and records in g_enabled whether one is set; current_subscriber
 * returns a copy, so callbacks run outside the lock and keep the subscriber alive. A Span takes a
 * fresh id and reports its start. When a context is running, it becomes that context's current
 * span until close puts back the span it replaced and reports the end.
 */
#include "kolv/telemetry/trace.hpp"

#include <mutex>
#include <utility>

#include "kolv/telemetry/context.hpp"

namespace kolv::telemetry {

namespace detail {
std::atomic<bool> g_enabled{false};
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;
// Ids start at 1 because 0 means no span: no parent, or a Span that was moved from or already
// closed.
std::atomic<SpanId> g_next_span{1};
}  // namespace

std::mutex& detail::subscriber_mutex() {
  return g_mutex;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Example: the text a"b becomes Some("a\"b"), and an empty optional becomes None.
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

void set_subscriber(std::shared_ptr<Subscriber> subscriber) {
  std::lock_guard lock(g_mutex);
  g_subscriber = std::move(subscriber);
  detail::g_enabled.store(g_subscriber != nullptr, std::memory_order_relaxed);
}

std::shared_ptr<Subscriber> current_subscriber() {
  std::lock_guard lock(g_mutex);
  return g_subscriber;
}

void emit_event(SpanId parent, Level level, std::string_view target, std::string_view message,
                Fields fields) {
  auto sub = current_subscriber();
  if (!sub) return;
  if (parent == 0) parent = current_span();
  sub->on_event(
      EventRecord{parent, level, std::string(target), std::string(message), std::move(fields)});
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields,
           SpanId parent) {
  if (!enabled()) return;
  auto sub = current_subscriber();
  if (!sub) return;
  const ContextHandle* running = current_context();
  if (parent == 0 && running != nullptr && *running) {
    parent = (*running)->span.load(std::memory_order_relaxed);
  }
  id_ = g_next_span.fetch_add(1, std::memory_order_relaxed);
  sub->on_span_start(
      SpanRecord{id_, parent, level, std::string(target), std::string(name), std::move(fields)});
  // The new span becomes current even when an explicit parent was given.
  if (running != nullptr && *running) {
    context_ = *running;
    previous_ = context_->span.exchange(id_, std::memory_order_relaxed);
  }
}

Span::Span(Span&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      context_(std::move(other.context_)),
      previous_(std::exchange(other.previous_, 0)) {}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    // The span being overwritten ends before this one takes over the other's state.
    close();
    id_ = std::exchange(other.id_, 0);
    context_ = std::move(other.context_);
    previous_ = std::exchange(other.previous_, 0);
  }
  return *this;
}

Span::~Span() {
  close();
}

void Span::close() noexcept {
  if (id_ == 0) return;
  if (context_) {
    // Only while still current: a span that ends out of order leaves the later one in place.
    SpanId expected = id_;
    context_->span.compare_exchange_strong(expected, previous_, std::memory_order_relaxed);
    context_.reset();
  }
  // The end goes to whichever subscriber is installed now, which may not be the one that saw the
  // start.
  if (auto sub = current_subscriber()) sub->on_span_end(id_);
  id_ = 0;
}

}  // namespace kolv::telemetry
