/*
 * Turns the subscriber's span and event records into exported SpanData. start stamps the ids, the
 * start time and the attributes; add_event appends a timed event to an open span; end stamps the
 * end time and hands the span to the processor. The caller keeps each open SpanData between these
 * calls and passes the parent's when it starts a child.
 */
#include "kolv/telemetry/bridge.hpp"

#include "kolv/core/random.hpp"

namespace kolv::telemetry {

namespace {

// Span id 0 means no span, and a parent id of 0 marks a root, so a drawn zero is redrawn.
std::uint64_t nonzero_random() {
  std::uint64_t value = 0;
  while (value == 0) value = core::thread_random_engine()();
  return value;
}

// Every attribute list starts with level and target, then the record's own fields in order; a
// field with either name is kept as a second entry.
Fields with_origin(Level level, const std::string& target, const Fields& fields) {
  Fields out;
  out.reserve(fields.size() + 2);
  out.push_back({"level", std::string(level_name(level))});
  out.push_back({"target", target});
  out.insert(out.end(), fields.begin(), fields.end());
  return out;
}

}  // namespace

std::uint64_t unix_nanos(std::chrono::system_clock::time_point time) {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

TraceId random_trace_id() {
  TraceId id{};
  const std::uint64_t high = nonzero_random();
  const std::uint64_t low = core::thread_random_engine()();
  // Big-endian: high's top byte lands in id[0] and low's lowest in id[15]; only high is forced
  // nonzero, which keeps the whole id nonzero.
  for (int i = 0; i < 8; ++i) {
    id[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    id[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return id;
}

std::uint64_t random_span_id() {
  return nonzero_random();
}

SpanData OtelBridge::start(const SpanRecord& record, const SpanData* parent) const {
  SpanData span;
  // A child keeps its parent's trace id and points at its span id; a span without a parent starts
  // a new trace as a root.
  span.trace_id = parent ? parent->trace_id : random_trace_id();
  span.parent_span_id = parent ? parent->span_id : 0;
  span.span_id = random_span_id();
  span.name = record.name;
  span.start_unix_nano = unix_nanos(std::chrono::system_clock::now());
  span.attributes = with_origin(record.level, record.target, record.fields);
  return span;
}

void OtelBridge::add_event(SpanData& span, const EventRecord& event) const {
  span.events.push_back(SpanEventData{event.message, unix_nanos(std::chrono::system_clock::now()),
                                      with_origin(event.level, event.target, event.fields)});
}

void OtelBridge::end(SpanData span) const {
  span.end_unix_nano = unix_nanos(std::chrono::system_clock::now());
  processor_->on_end(std::move(span));
}

}  // namespace kolv::telemetry
