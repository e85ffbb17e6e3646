// Turns recorded spans and events into exportable spans: ids, parent links, times, attributes.
#pragma once

#include <memory>

#include "kolv/telemetry/span_data.hpp"

namespace kolv::telemetry {

class OtelBridge {
 public:
  explicit OtelBridge(std::shared_ptr<SpanProcessor> processor)
      : processor_(std::move(processor)) {}

  // A started span: a fresh random span id, the parent's trace id or a fresh one for a root.
  SpanData start(const SpanRecord& record, const SpanData* parent) const;
  // An event recorded inside `span`.
  void add_event(SpanData& span, const EventRecord& event) const;
  // Stamps the end time and hands the span to the processor.
  void end(SpanData span) const;

 private:
  std::shared_ptr<SpanProcessor> processor_;
};

// Random, never zero; what the bridge uses for fresh ids.
TraceId random_trace_id();
std::uint64_t random_span_id();

}  // namespace kolv::telemetry
