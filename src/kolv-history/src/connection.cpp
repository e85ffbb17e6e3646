/*
 * Wraps the SQLite C API in two owning types: each Statement and Connection releases its raw
 * handle on destruction or move assignment, and every non-OK return code becomes a DbError
 * carrying SQLite's message. Connection::open checks the path, opens it and then applies the
 * optional settings. prepare hands back a Statement that binds parameters, steps through rows and
 * reads text columns with type and UTF-8 checks. A Statement's error message is read through the
 * connection that owns it, so it reports that connection's most recent failure.
 */
#include "connection.hpp"

#include <fmt/format.h>

#include "kolv/core/utf8.hpp"

namespace kolv::history {

namespace {

// Used only for mismatch messages in optional_text, which has already handled NULL and TEXT, so
// the default branch covers any other code.
std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_BLOB:
      return "BLOB";
    case SQLITE_NULL:
      return "NULL";
    default:
      return "TEXT";
  }
}

}  // namespace

// The self-move guard keeps the statement from finalizing the handle it is about to keep; the
// moved-from side is left null, so its own finalize does nothing.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(stmt_);
}

DbError Statement::error() const {
  return DbError{sqlite3_errmsg(sqlite3_db_handle(stmt_))};
}

DbResult<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go at once.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8) != SQLITE_OK) {
    return std::unexpected(error());
  }
  return {};
}

DbResult<void> Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return std::unexpected(error());
  return {};
}

DbResult<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

DbResult<bool> Statement::step() {
  switch (sqlite3_step(stmt_)) {
    case SQLITE_ROW:
      return true;
    case SQLITE_DONE:
      return false;
    default:
      return std::unexpected(error());
  }
}

// Steps until SQLITE_DONE, discarding each row; the first failing step ends the loop with its
// error.
DbResult<void> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

DbResult<std::optional<std::string>> Statement::optional_text(int column) const {
  // The type is checked before the text is read because sqlite3_column_text would convert a number
  // to text; for example, an INTEGER in column 2 gives "column 2 (old_value) holds INTEGER,
  // expected TEXT".
  const int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  const char* name = sqlite3_column_name(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(DbError{fmt::format("column {} ({}) holds {}, expected TEXT", column,
                                               name ? name : "?", type_name(type))});
  }
  // sqlite3_column_bytes is called after sqlite3_column_text so the length matches the text form.
  // A null pointer for empty text falls back to "" so the view stays valid.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string_view text(data ? data : "",
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!core::is_valid_utf8(text)) {
    return std::unexpected(
        DbError{fmt::format("column {} ({}) is not valid UTF-8", column, name ? name : "?")});
  }
  return std::optional<std::string>(std::string(text));
}

// Absent is an error here; the message names the column just as optional_text's does.
DbResult<std::string> Statement::text(int column) const {
  auto value = optional_text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) {
    const char* name = sqlite3_column_name(stmt_, column);
    return std::unexpected(DbError{
        fmt::format("column {} ({}) holds NULL, expected TEXT", column, name ? name : "?")});
  }
  return std::move(**value);
}

DbResult<Connection> Connection::open(const std::string& path, const Options& options) {
  // c_str() would end the path at the first NUL; for example, "a.db\0x" is refused with byte 4.
  if (const auto nul = path.find('\0'); nul != std::string::npos) {
    return std::unexpected(
        DbError{fmt::format("database path contains a NUL character at byte {}", nul)});
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, options.flags, nullptr);
  // Wrapping at once means any handle is closed on every return path below, failed or not.
  Connection conn(db);  // SQLite may hand out a handle even when the open fails
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The mask strips the extended-code bits, so any CANTOPEN variant gets the path appended.
    if ((rc & 0xFF) == SQLITE_CANTOPEN) {
      message += ": ";
      message += path;
    }
    return std::unexpected(DbError{std::move(message)});
  }
  if (options.extended_result_codes && sqlite3_extended_result_codes(db, 1) != SQLITE_OK) {
    return std::unexpected(conn.error());
  }
  // A timeout of zero or less leaves the busy handler untouched. On failure the wrapped connection
  // is closed by its destructor.
  if (options.busy_timeout_ms > 0 &&
      sqlite3_busy_timeout(db, options.busy_timeout_ms) != SQLITE_OK) {
    return std::unexpected(conn.error());
  }
  return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  sqlite3_close_v2(db_);
}

DbError Connection::error() const {
  return DbError{sqlite3_errmsg(db_)};
}

DbResult<void> Connection::execute_batch(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied into the DbError before sqlite3_free releases
    // it.
    DbError err{message ? message : sqlite3_errmsg(db_)};
    sqlite3_free(message);
    return std::unexpected(std::move(err));
  }
  return {};
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The explicit length lets a view that is not NUL-terminated be compiled. With a null tail
  // pointer, only the first statement is compiled and any text after it is ignored.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error());
  }
  // SQLite reports OK with a null statement when the text holds only whitespace or comments.
  if (!stmt) return std::unexpected(DbError{"the SQL text holds no statement"});
  return Statement(stmt);
}

}  // namespace kolv::history
