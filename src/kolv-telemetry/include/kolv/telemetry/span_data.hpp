// A finished span as it is exported, and the two roles that carry it out: processor and exporter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

using TraceId = std::array<std::uint8_t, 16>;

struct SpanEventData {
  std::string name;
  std::uint64_t time_unix_nano = 0;
  Fields attributes;
};

struct SpanData {
  TraceId trace_id{};
  std::uint64_t span_id = 0;
  std::uint64_t parent_span_id = 0;  // 0: a root span
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  Fields attributes;
  std::vector<SpanEventData> events;
};

// What an export lost: the spans of the batch that never reached the collector, and why.
struct ExportFailure {
  std::size_t dropped = 0;
  std::string error;
};

// Sends batches of spans somewhere. Called from the processor's thread only.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // nullopt when the collector took every span; gives up after `timeout`.
  virtual std::optional<ExportFailure> export_batch(const std::vector<SpanData>& batch,
                                                    std::chrono::milliseconds timeout) = 0;
};

// Receives every finished span; must never block the thread that ended it.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_end(SpanData span) = 0;
};

std::uint64_t unix_nanos(std::chrono::system_clock::time_point time);

}  // namespace kolv::telemetry
