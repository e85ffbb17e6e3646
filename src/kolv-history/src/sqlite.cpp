/*
 * Implements SqliteHistory on top of DbThread. create opens the connection on the database thread,
 * runs the schema as the first job and wraps the thread handle in SqliteHistoryStore. Each store
 * method builds a job that captures only copied values, passes it through DbThread::call and
 * returns the reply or the failure. Because the thread runs jobs one at a time on its one
 * connection, the statements inside a single job are never interleaved with those of another.
 */
#include "kolv/history/sqlite.hpp"

#include <utility>

#include "connection.hpp"
#include "db_thread.hpp"
#include "kolv/core/id.hpp"

namespace kolv::history {

namespace {

// created_at defaults to a UTC ISO timestamp with one-second resolution, so comparing it as text
// sorts chronologically. IF NOT EXISTS lets create run against an existing database, and the index
// serves get_history's WHERE clause.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS memory_history (\n"
    "                    id TEXT PRIMARY KEY,\n"
    "                    memory_id TEXT NOT NULL,\n"
    "                    old_value TEXT,\n"
    "                    new_value TEXT,\n"
    "                    action TEXT NOT NULL,\n"
    "                    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%SZ', "
    "'now'))\n"
    "                );\n"
    "                CREATE INDEX IF NOT EXISTS idx_history_memory_id ON "
    "memory_history(memory_id);";

// created_at is left out so its column default fills it in.
constexpr std::string_view kInsert =
    "INSERT INTO memory_history (id, memory_id, old_value, new_value, action)\n"
    "                     VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kSelectCreatedAt = "SELECT created_at FROM memory_history WHERE id = ?1";

// rowid breaks ties: events written within the same second keep their insertion order.
constexpr std::string_view kSelectHistory =
    "SELECT id, memory_id, old_value, new_value, action, created_at\n"
    "                     FROM memory_history\n"
    "                     WHERE memory_id = ?1\n"
    "                     ORDER BY created_at ASC, rowid ASC";

// Removes every row but keeps the table and index.
constexpr std::string_view kDeleteAll = "DELETE FROM memory_history";

// One connection used by one thread: SQLite's per-connection mutex is not needed.
const Connection::Options kOpenOptions{
    .flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
    .busy_timeout_ms = 5000,
    .extended_result_codes = true,
};

// Text that is not a UUID reads back as the nil id rather than failing the whole list.
Uuid uuid_or_nil(const std::string& text) {
  return Uuid::parse(text).value_or(Uuid{});
}

// An action word that is not recognized reads back as MemoryAction::None.
MemoryAction action_or_none(const std::string& text) {
  return core::action_from_text(text).value_or(MemoryAction::None);
}

// Column indices follow kSelectHistory's select list. A NULL or non-text value in a required
// column fails the whole read, while malformed id or action text falls back to a default value.
DbResult<MemoryEvent> read_event(const Statement& row) {
  MemoryEvent event;
  auto id = row.text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  event.id = uuid_or_nil(*id);
  auto memory_id = row.text(1);
  if (!memory_id) return std::unexpected(std::move(memory_id.error()));
  event.memory_id = uuid_or_nil(*memory_id);
  auto old_value = row.optional_text(2);
  if (!old_value) return std::unexpected(std::move(old_value.error()));
  event.old_value = std::move(*old_value);
  auto new_value = row.optional_text(3);
  if (!new_value) return std::unexpected(std::move(new_value.error()));
  event.new_value = std::move(*new_value);
  auto action = row.text(4);
  if (!action) return std::unexpected(std::move(action.error()));
  event.action = action_or_none(*action);
  auto created_at = row.text(5);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  event.created_at = std::move(*created_at);
  return event;
}

class SqliteHistoryStore final : public SqliteHistory {
 public:
  explicit SqliteHistoryStore(std::shared_ptr<DbThread> db_thread)
      : db_thread_(std::move(db_thread)) {}

  Task<MemoryEvent> add_event(Uuid memory_id, std::optional<std::string> old_value,
                              std::optional<std::string> new_value, MemoryAction action) override {
    // The id is made here so it can be both stored and returned; created_at stays empty until the
    // database replies.
    MemoryEvent event{
        .id = core::new_memory_id(),
        .memory_id = memory_id,
        .old_value = std::move(old_value),
        .new_value = std::move(new_value),
        .action = action,
        .created_at = {},
    };
    auto job =
        [id = event.id.to_string(), memory_id = memory_id.to_string(), old_value = event.old_value,
         new_value = event.new_value,
         word = std::string(core::action_text(action))](Connection& conn) -> DbResult<std::string> {
      // Two statements, each committing on its own; no other job of this store runs
      // between them, so the row is still there when its created_at is read.
      auto insert = conn.prepare(kInsert);
      if (!insert) return std::unexpected(std::move(insert.error()));
      // All five binds run before any result is checked; the first failure in order is returned.
      for (auto bound : {insert->bind_text(1, id), insert->bind_text(2, memory_id),
                         insert->bind_optional_text(3, old_value),
                         insert->bind_optional_text(4, new_value), insert->bind_text(5, word)}) {
        if (!bound) return std::unexpected(std::move(bound.error()));
      }
      if (auto done = insert->execute(); !done) return std::unexpected(std::move(done.error()));

      auto select = conn.prepare(kSelectCreatedAt);
      if (!select) return std::unexpected(std::move(select.error()));
      if (auto bound = select->bind_text(1, id); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      auto row = select->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // A finished step with no row means no row matched this id.
      if (!*row) return std::unexpected(DbError{"no row holds the created_at of event " + id});
      return select->text(0);
    };
    // A job or thread failure comes back as a KolvError and is passed on unchanged.
    auto created_at = co_await DbThread::call<std::string>(db_thread_, std::move(job));
    if (!created_at) co_return fail(std::move(created_at.error()));
    event.created_at = std::move(*created_at);
    co_return event;
  }

  Task<std::vector<MemoryEvent>> get_history(Uuid memory_id) override {
    auto job = [memory_id =
                    memory_id.to_string()](Connection& conn) -> DbResult<std::vector<MemoryEvent>> {
      auto select = conn.prepare(kSelectHistory);
      if (!select) return std::unexpected(std::move(select.error()));
      if (auto bound = select->bind_text(1, memory_id); !bound) {
        return std::unexpected(std::move(bound.error()));
      }
      std::vector<MemoryEvent> events;
      for (;;) {
        auto row = select->step();
        if (!row) return std::unexpected(std::move(row.error()));
        // With no matching rows, the list is simply empty.
        if (!*row) return events;
        auto event = read_event(*select);
        if (!event) return std::unexpected(std::move(event.error()));
        events.push_back(std::move(*event));
      }
    };
    co_return co_await DbThread::call<std::vector<MemoryEvent>>(db_thread_, std::move(job));
  }

  Task<void> reset() override {
    auto job = [](Connection& conn) -> DbResult<void> {
      auto remove = conn.prepare(kDeleteAll);
      if (!remove) return std::unexpected(std::move(remove.error()));
      return remove->execute();
    };
    co_return co_await DbThread::call<void>(db_thread_, std::move(job));
  }

 private:
  std::shared_ptr<DbThread> db_thread_;
};

}  // namespace

Task<std::shared_ptr<SqliteHistory>> SqliteHistory::create(std::string db_path) {
  // ":memory:" needs no special case: SQLite gives that exact name a private in-memory
  // database, and hands every other text to the file system unchanged.
  // The callable is named before the co_await (g++ 12: see kolv/runtime/task.hpp).
  DbThread::OpenStep open = [path = std::move(db_path)] {
    return Connection::open(path, kOpenOptions);
  };
  // On a failed open, the thread has already ended and its error is returned.
  auto thread = co_await DbThread::start(std::move(open));
  if (!thread) co_return fail(std::move(thread.error()));

  auto run_schema = [](Connection& conn) { return conn.execute_batch(kSchema); };
  // The handle is copied for the call and then moved into the store. If the schema fails, the copy
  // is dropped, which closes the queue and ends the thread.
  auto schema = co_await DbThread::call<void>(*thread, run_schema);
  if (!schema) co_return fail(std::move(schema.error()));
  co_return std::make_shared<SqliteHistoryStore>(std::move(*thread));
}

}  // namespace kolv::history
