#include "kolv/telemetry/trace.hpp"

#include <mutex>

namespace kolv::telemetry {

namespace detail {
std::atomic<bool> g_enabled{false};
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Subscriber> g_subscriber;
std::atomic<SpanId> g_next_span{1};
}  // namespace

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
  sub->on_event(
      EventRecord{parent, level, std::string(target), std::string(message), std::move(fields)});
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields,
           SpanId parent) {
  if (!enabled()) return;
  auto sub = current_subscriber();
  if (!sub) return;
  id_ = g_next_span.fetch_add(1, std::memory_order_relaxed);
  sub->on_span_start(
      SpanRecord{id_, parent, level, std::string(target), std::string(name), std::move(fields)});
}

Span& Span::operator=(Span&& other) noexcept {
  if (this != &other) {
    this->~Span();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Span::~Span() {
  if (id_ == 0) return;
  if (auto sub = current_subscriber()) sub->on_span_end(id_);
  id_ = 0;
}

}  // namespace kolv::telemetry
