// Shared fixture of the history tests: a runtime to drive coroutines, a scratch directory,
// and direct SQLite access to a database file to plant or inspect rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/history/sqlite.hpp"
#include "kolv/runtime/runtime.hpp"

namespace kolv::history::testing {

namespace fs = std::filesystem;

using Row = std::vector<std::optional<std::string>>;

// Runs `sql` on its own connection to `path`; fails the test on an SQLite error.
inline void raw_exec(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << " in: " << sql;
  sqlite3_free(message);
  sqlite3_close(db);
}

// Every row of `sql`, each column as text or NULL.
inline std::vector<Row> raw_query(const fs::path& path, const std::string& sql) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back();
      } else {
        row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// The current UTC time in the history's form, YYYY-MM-DDTHH:MM:SSZ.
// From the precise clock the database reads: std::time may lag it by a tick across a second.
inline std::string utc_now_text() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

inline Uuid uuid(std::string_view text) {
  return Uuid::parse(text).value();
}

class HistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { runtime_ = runtime::Runtime::start(4).value(); }
  static void TearDownTestSuite() { runtime_.reset(); }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kolv-history-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime::block_on(*runtime_, std::move(task));
  }

  // A store on `path` that must open.
  std::shared_ptr<SqliteHistory> open(const std::string& path) {
    auto store = run(SqliteHistory::create(path));
    if (!store) {
      ADD_FAILURE() << "open " << path << ": " << store.error().display();
      return nullptr;
    }
    return *store;
  }

  MemoryEvent add(SqliteHistory& store, Uuid memory_id, std::optional<std::string> old_value,
                  std::optional<std::string> new_value, MemoryAction action) {
    auto event =
        run(store.add_event(memory_id, std::move(old_value), std::move(new_value), action));
    if (!event) {
      ADD_FAILURE() << "add_event: " << event.error().display();
      return {};
    }
    return *event;
  }

  std::vector<MemoryEvent> history(SqliteHistory& store, Uuid memory_id) {
    auto events = run(store.get_history(memory_id));
    if (!events) {
      ADD_FAILURE() << "get_history: " << events.error().display();
      return {};
    }
    return *events;
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  static inline std::shared_ptr<runtime::Runtime> runtime_;
  fs::path dir_;
};

inline void expect_same_event(const MemoryEvent& actual, const MemoryEvent& expected) {
  EXPECT_EQ(actual.id.to_string(), expected.id.to_string());
  EXPECT_EQ(actual.memory_id.to_string(), expected.memory_id.to_string());
  EXPECT_EQ(actual.old_value, expected.old_value);
  EXPECT_EQ(actual.new_value, expected.new_value);
  EXPECT_EQ(actual.action, expected.action);
  EXPECT_EQ(actual.created_at, expected.created_at);
}

}  // namespace kolv::history::testing
