// Batch span processor: a bounded queue that an export thread of its own drains in batches.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kolv/telemetry/span_data.hpp"

namespace kolv::telemetry {

struct BatchConfig {
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;

  // The defaults above, replaced by the OTEL_BSP_* variables that hold a valid number; the
  // batch size never exceeds the queue size. Fails, naming the variable, on an export timeout
  // of 0.
  static std::expected<BatchConfig, std::string> from_env();
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config);
  ~BatchSpanProcessor() override;

  // Queues the span, or counts it dropped when the queue is full. Once shutdown has begun a
  // span is let go uncounted: no export follows that could report it.
  void on_end(SpanData span) override;
  // Exports everything queued so far; false when that did not finish within `timeout`.
  bool force_flush(std::chrono::milliseconds timeout);
  // Exports what is left and stops the thread; fails when already shut down. The whole of it
  // takes at most the export timeout: each export gets what is left of it, and what is still
  // queued when it runs out is dropped.
  std::optional<std::string> shutdown();

  // Held across fork() so the child never inherits the queue locked by another thread.
  std::mutex& fork_mutex() { return mutex_; }
  // In a forked child: the export thread is not there, so queue nothing more.
  void abandon_after_fork();

 private:
  void run();
  void export_some(std::unique_lock<std::mutex>& lock);
  // Under the lock.
  void begin_stop();

  std::unique_ptr<SpanExporter> exporter_;
  BatchConfig config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  std::size_t dropped_full_ = 0;
  std::uint64_t flush_requests_ = 0;
  std::uint64_t flushes_done_ = 0;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point stop_deadline_;  // set with stopping_
  bool stopped_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

}  // namespace kolv::telemetry
