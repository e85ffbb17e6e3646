// record_change: the one way an operation changes a memory, so that every change has exactly
// one history row and the result it reports agrees with that row.
#pragma once

#include "kolv/core/types.hpp"
#include "kolv/history/sqlite.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::store {

// Awaits `index_write` (the vector-index side of `change`); once it succeeded, writes the
// history row of `change` and returns `change` as the result. A failed index write leaves no
// row; a failed history write is the error, and the index change stays in place. Callers
// name the write and the change before the co_await (g++ 12: see kolv/runtime/task.hpp).
Task<MemoryActionResult> record_change(history::SqliteHistory& history, Task<void> index_write,
                                       MemoryActionResult change);

}  // namespace kolv::store
