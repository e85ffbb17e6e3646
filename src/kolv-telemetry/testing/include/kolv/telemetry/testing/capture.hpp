// A subscriber that keeps every span and event in memory, for tests.
#pragma once

#include <mutex>
#include <vector>

#include "kolv/telemetry/trace.hpp"

namespace kolv::telemetry {

class CapturingSubscriber : public Subscriber {
 public:
  void on_span_start(const SpanRecord& span) override {
    std::lock_guard lock(mutex_);
    spans_.push_back(span);
  }
  void on_span_end(SpanId) override {}
  void on_event(const EventRecord& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<SpanRecord> spans() const {
    std::lock_guard lock(mutex_);
    return spans_;
  }
  std::vector<EventRecord> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SpanRecord> spans_;
  std::vector<EventRecord> events_;
};

// Installs a capturing subscriber for the lifetime of the guard.
class ScopedCapture {
 public:
  ScopedCapture() : sub_(std::make_shared<CapturingSubscriber>()) { set_subscriber(sub_); }
  ~ScopedCapture() { set_subscriber(nullptr); }
  CapturingSubscriber& operator*() const { return *sub_; }
  CapturingSubscriber* operator->() const { return sub_.get(); }

 private:
  std::shared_ptr<CapturingSubscriber> sub_;
};

}  // namespace kolv::telemetry
