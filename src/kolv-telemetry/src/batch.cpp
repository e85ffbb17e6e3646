#include "kolv/telemetry/batch.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "kolv/telemetry/env.hpp"

namespace kolv::telemetry {

namespace {

constexpr std::string_view kTarget = "kolv_telemetry::batch";

// The DEBUG event that counts spans dropped without an export error; nothing when none were.
void report_dropped(std::size_t count, std::string_view reason) {
  if (count == 0) return;
  event(0, Level::Debug, kTarget, "spans dropped", [&] {
    return Fields{{"count", static_cast<std::uint64_t>(count)}, {"reason", std::string(reason)}};
  });
}

}  // namespace

std::expected<BatchConfig, std::string> BatchConfig::from_env() {
  BatchConfig c;
  if (auto v = env_millis("OTEL_BSP_SCHEDULE_DELAY")) c.schedule_delay = *v;
  const auto timeout = env_export_timeout("OTEL_BSP_EXPORT_TIMEOUT");
  if (!timeout) return std::unexpected(timeout.error());
  if (*timeout) c.export_timeout = **timeout;
  if (auto v = env_number("OTEL_BSP_MAX_QUEUE_SIZE"); v && *v > 0) c.max_queue_size = *v;
  if (auto v = env_number("OTEL_BSP_MAX_EXPORT_BATCH_SIZE"); v && *v > 0) {
    c.max_export_batch_size = *v;
  }
  c.max_export_batch_size = std::min(c.max_export_batch_size, c.max_queue_size);
  return c;
}

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config)
    : exporter_(std::move(exporter)), config_(config) {
  thread_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) begin_stop();
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (abandoned_) {
      thread_.detach();  // a forked child: no such thread runs here
    } else {
      thread_.join();
    }
  }
}

void BatchSpanProcessor::on_end(SpanData span) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || abandoned_) return;
    if (queue_.size() >= config_.max_queue_size) {
      ++dropped_full_;
      return;
    }
    queue_.push_back(std::move(span));
    // The thread waits untimed while the queue is empty, and on a full batch otherwise.
    wake = queue_.size() == 1 || queue_.size() >= config_.max_export_batch_size;
  }
  if (wake) wake_.notify_one();
}

bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (stopped_ || abandoned_) return false;
  const std::uint64_t ticket = ++flush_requests_;
  wake_.notify_one();
  return flushed_.wait_for(lock, timeout, [&] { return flushes_done_ >= ticket || stopped_; });
}

std::optional<std::string> BatchSpanProcessor::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return "the span processor is already shut down";
    begin_stop();
    // A forked child has no thread to stop and nothing queued: its first shutdown is quiet.
    if (abandoned_) return std::nullopt;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  return std::nullopt;
}

// The bound runs from the call, not from the start of the final flush: an export already under
// way when it comes uses up its share too.
void BatchSpanProcessor::begin_stop() {
  stopping_ = true;
  stop_deadline_ = std::chrono::steady_clock::now() + config_.export_timeout;
}

void BatchSpanProcessor::abandon_after_fork() {
  abandoned_ = true;
  queue_.clear();
}

// Sleeps untimed while nothing is queued, so an idle processor never polls, whatever the delay
// (0 included); a span that ends an idle spell waits at most one delay.
void BatchSpanProcessor::run() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
  while (true) {
    if (queue_.empty()) {
      wake_.wait(lock,
                 [&] { return stopping_ || flush_requests_ > flushes_done_ || !queue_.empty(); });
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) deadline = now + config_.schedule_delay;
    }
    wake_.wait_until(lock, deadline, [&] {
      return stopping_ || flush_requests_ > flushes_done_ ||
             queue_.size() >= config_.max_export_batch_size;
    });
    const bool flushing = stopping_ || flush_requests_ > flushes_done_;
    const bool due = std::chrono::steady_clock::now() >= deadline;
    if (flushing || due) {
      // Everything queued until now goes out, batch by batch.
      const std::uint64_t answered = flush_requests_;
      while (!queue_.empty()) export_some(lock);
      flushes_done_ = answered;
      flushed_.notify_all();
      deadline = std::chrono::steady_clock::now() + config_.schedule_delay;
    } else if (queue_.size() >= config_.max_export_batch_size) {
      export_some(lock);
    }
    if (stopping_ && queue_.empty()) break;
  }
  stopped_ = true;
  flushed_.notify_all();
}

// Sends one batch with the lock released, then reports what was dropped since the last time.
// While stopping, the export gets at most the time left, and once none is left the whole queue
// is dropped instead.
void BatchSpanProcessor::export_some(std::unique_lock<std::mutex>& lock) {
  std::chrono::milliseconds timeout = config_.export_timeout;
  std::size_t out_of_time = 0;
  if (stopping_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        stop_deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
      out_of_time = queue_.size();
      queue_.clear();
    } else {
      timeout = std::min(timeout, left);
    }
  }
  const std::size_t n = std::min(queue_.size(), config_.max_export_batch_size);
  std::vector<SpanData> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  const std::size_t dropped_full = std::exchange(dropped_full_, 0);
  lock.unlock();
  std::optional<ExportFailure> failed;
  if (!batch.empty()) failed = exporter_->export_batch(batch, timeout);
  report_dropped(dropped_full, "queue full");
  report_dropped(out_of_time, "shutdown timed out");
  if (failed) {
    event(0, Level::Debug, kTarget, "spans dropped", [&] {
      return Fields{{"count", static_cast<std::uint64_t>(failed->dropped)},
                    {"reason", std::string("export failed")},
                    {"error", failed->error}};
    });
  }
  lock.lock();
}

}  // namespace kolv::telemetry
