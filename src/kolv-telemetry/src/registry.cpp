/*
 * Keeps every started span in open_, keyed by id and guarded by mutex_, and passes each callback
 * on to an optional console layer and an optional export bridge. A start records whether the
 * console filter shows the span, and opens exported data under the parent's exported data; an end
 * removes the entry; an event is formatted with its chain of shown ancestors and attached to its
 * exported parent. Console writes and bridge ends run after the lock is released.
 */
#include "kolv/telemetry/registry.hpp"

#include <algorithm>
#include <vector>

namespace kolv::telemetry {

void Registry::on_span_start(const SpanRecord& span) {
  std::lock_guard lock(mutex_);
  const auto parent = open_.find(span.parent);
  // Console visibility is decided once, at start, and reused for every later event's chain.
  Open entry{span, console_ && console_->enabled(span.level, span.target), std::nullopt};
  if (bridge_) {
    const SpanData* parent_data = nullptr;
    if (parent != open_.end() && parent->second.exported) parent_data = &*parent->second.exported;
    entry.exported = bridge_->start(span, parent_data);
  }
  open_.insert_or_assign(span.id, std::move(entry));
}

void Registry::on_span_end(SpanId id) {
  std::optional<SpanData> finished;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return;
    finished = std::move(it->second.exported);
    open_.erase(it);
  }
  if (finished) bridge_->end(std::move(*finished));
}

void Registry::on_event(const EventRecord& event) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    auto parent = open_.find(event.parent);
    if (console_ && console_->enabled(event.level, event.target)) {
      std::vector<const SpanRecord*> chain;
      // Bounded: an explicit parent id could point anywhere, even back down the chain.
      int steps = 0;
      for (auto it = parent; it != open_.end() && steps < 64;
           it = open_.find(it->second.record.parent), ++steps) {
        if (it->second.on_console) chain.push_back(&it->second.record);
      }
      // The walk goes from innermost to outermost; reversing puts the outermost span first on the
      // line.
      std::reverse(chain.begin(), chain.end());
      line = console_->format(event, chain);
    }
    // An event outside every exported span has nowhere to go on the export side.
    if (bridge_ && parent != open_.end() && parent->second.exported) {
      bridge_->add_event(*parent->second.exported, event);
    }
  }
  if (!line.empty()) console_->write(line);
}

}  // namespace kolv::telemetry
