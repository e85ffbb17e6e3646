/*
 * Applies one memory change in a fixed order: the index write first, and the history row only
 * after that write succeeded.
 */
#include "change.hpp"

namespace kolv::store {

Task<MemoryActionResult> record_change(history::SqliteHistory& history, Task<void> index_write,
                                       MemoryActionResult change) {
  if (auto written = co_await std::move(index_write); !written) {
    co_return fail(std::move(written.error()));
  }
  auto event =
      co_await history.add_event(change.id, change.old_value, change.new_value, change.action);
  if (!event) co_return fail(std::move(event.error()));
  co_return change;
}

}  // namespace kolv::store
