// Connection and Statement: a thin owning wrapper over one SQLite connection and its
// prepared statements, with errors as values carrying SQLite's own message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kolv::history {

// A database-layer failure: the text SQLite (or this wrapper) reports for it.
struct DbError {
  std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

class Statement {
 public:
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  DbResult<void> bind_text(int index, std::string_view value);
  DbResult<void> bind_null(int index);
  // NULL when absent.
  DbResult<void> bind_optional_text(int index, const std::optional<std::string>& value);

  // Advances to the next row: true while a row is available, false once done.
  DbResult<bool> step();
  // Runs the statement to its end, discarding any rows.
  DbResult<void> execute();

  // Columns of the current row are 0-based. A NULL, a non-text value or text that is not
  // valid UTF-8 is an error; the optional form reads NULL as absent.
  DbResult<std::string> text(int column) const;
  DbResult<std::optional<std::string>> optional_text(int column) const;

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  DbError error() const;

  sqlite3_stmt* stmt_;
};

class Connection {
 public:
  struct Options {
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int busy_timeout_ms = 0;
    bool extended_result_codes = false;
  };

  // The path is passed to SQLite unchanged; one holding a NUL character is refused rather
  // than silently cut short at it.
  static DbResult<Connection> open(const std::string& path, const Options& options);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in order, stopping at the first failure.
  DbResult<void> execute_batch(const std::string& sql);
  DbResult<Statement> prepare(std::string_view sql);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  DbError error() const;

  sqlite3* db_;
};

}  // namespace kolv::history
