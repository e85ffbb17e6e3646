// Recording of spans and events: a cheap no-op until a subscriber is installed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kolv::telemetry {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

// A field value; std::monostate records an absent optional (shown as None).
using FieldValue =
    std::variant<std::monostate, std::string, std::uint64_t, std::int64_t, double, bool>;

struct Field {
  std::string name;
  FieldValue value;
};

using Fields = std::vector<Field>;

// Debug form of an optional id: None, or Some("id").
std::string debug_optional(const std::optional<std::string>& value);

using SpanId = std::uint64_t;  // 0 means no span

struct SpanRecord {
  SpanId id = 0;
  SpanId parent = 0;
  Level level = Level::Info;
  std::string target;
  std::string name;
  Fields fields;
};

struct EventRecord {
  SpanId parent = 0;
  Level level = Level::Info;
  std::string target;
  std::string message;
  Fields fields;
};

// Receives every span and event once installed; called from any thread.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void on_span_start(const SpanRecord& span) = 0;
  virtual void on_span_end(SpanId id) = 0;
  virtual void on_event(const EventRecord& event) = 0;
};

// Installs (or, with nullptr, removes) the process-wide subscriber.
void set_subscriber(std::shared_ptr<Subscriber> subscriber);
std::shared_ptr<Subscriber> current_subscriber();

namespace detail {
extern std::atomic<bool> g_enabled;
// Guards the installed subscriber; held across fork() so a child never inherits it locked.
std::mutex& subscriber_mutex();
}  // namespace detail

inline bool enabled() {
  return detail::g_enabled.load(std::memory_order_relaxed);
}

struct TaskContext;

void emit_event(SpanId parent, Level level, std::string_view target, std::string_view message,
                Fields fields);

// Records an event under `parent`; 0 means the running task's current span (none outside a
// task). Fields are built only when recording is on, so pass a callable when building them
// costs anything.
inline void event(SpanId parent, Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (enabled()) emit_event(parent, level, target, message, std::move(fields));
}

template <class MakeFields>
requires std::is_invocable_r_v<Fields, MakeFields>
inline void event(SpanId parent, Level level, std::string_view target, std::string_view message,
                  MakeFields&& make) {
  if (enabled()) emit_event(parent, level, target, message, make());
}

// Records an event under the running task's current span.
inline void event(Level level, std::string_view target, std::string_view message,
                  Fields fields = {}) {
  if (enabled()) emit_event(0, level, target, message, std::move(fields));
}

template <class MakeFields>
requires std::is_invocable_r_v<Fields, MakeFields>
inline void event(Level level, std::string_view target, std::string_view message,
                  MakeFields&& make) {
  if (enabled()) emit_event(0, level, target, message, make());
}

// A DEBUG event whose one field is "count".
inline void count_event(SpanId parent, std::string_view target, std::string_view message,
                        std::size_t count) {
  if (enabled()) {
    emit_event(parent, Level::Debug, target, message, {{"count", std::uint64_t{count}}});
  }
}

// A span open for the lifetime of the object. Movable, so a coroutine can own it. Its parent
// is `parent`, or with 0 the running task's current span; inside a task it is that task's
// current span until it ends, so whatever the task records meanwhile nests under it.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, Fields fields = {},
       SpanId parent = 0);
  Span(Span&& other) noexcept;
  Span& operator=(Span&& other) noexcept;
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

  SpanId id() const { return id_; }

 private:
  void close() noexcept;

  SpanId id_ = 0;
  std::shared_ptr<TaskContext> context_;  // the task this span is current in, if any
  SpanId previous_ = 0;                   // that task's current span before this one
};

}  // namespace kolv::telemetry
