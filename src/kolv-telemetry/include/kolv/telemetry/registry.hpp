// The installed subscriber: keeps the open spans and feeds the console layer and the bridge.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "kolv/telemetry/bridge.hpp"
#include "kolv/telemetry/console.hpp"

namespace kolv::telemetry {

class Registry final : public Subscriber {
 public:
  // Either layer may be absent.
  Registry(std::optional<ConsoleLayer> console, std::optional<OtelBridge> bridge)
      : console_(std::move(console)), bridge_(std::move(bridge)) {}

  void on_span_start(const SpanRecord& span) override;
  void on_span_end(SpanId id) override;
  void on_event(const EventRecord& event) override;

  // Held across fork() so the child never inherits the table locked by another thread.
  std::mutex& fork_mutex() { return mutex_; }

 private:
  struct Open {
    SpanRecord record;
    bool on_console = false;
    std::optional<SpanData> exported;
  };

  std::optional<ConsoleLayer> console_;
  std::optional<OtelBridge> bridge_;
  std::mutex mutex_;
  std::unordered_map<SpanId, Open> open_;
};

}  // namespace kolv::telemetry
