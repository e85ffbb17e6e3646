// SqliteHistory: the change log of memories in the SQLite table memory_history, served by
// a database thread of its own that holds the one connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::history {

// Every failure is a KolvError of the Sqlite kind. Calls may come from any number of tasks;
// their jobs run one after another in the order they were queued.
class SqliteHistory {
 public:
  // Opens `db_path` (":memory:" for a private in-memory database) on a new database thread
  // and runs the schema there. Dropping the last handle lets the thread finish the jobs
  // already queued, close the connection and end.
  static Task<std::shared_ptr<SqliteHistory>> create(std::string db_path);

  virtual ~SqliteHistory() = default;
  // The stored event, with the created_at the database gave it.
  virtual Task<MemoryEvent> add_event(Uuid memory_id, std::optional<std::string> old_value,
                                      std::optional<std::string> new_value,
                                      MemoryAction action) = 0;
  // Oldest first; insertion order breaks ties.
  virtual Task<std::vector<MemoryEvent>> get_history(Uuid memory_id) = 0;
  virtual Task<void> reset() = 0;
};

}  // namespace kolv::history
