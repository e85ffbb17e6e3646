/*
 * Tests SqliteHistory through the shared fixture: each test opens a store on a scratch file or
 * ":memory:", drives its coroutines with run or co_spawn, and checks the outcome both through
 * add_event, get_history and reset and through a separate raw SQLite connection that reads or
 * plants rows in the same file. The cases cover the stored row and schema, the order of a memory's
 * history, how rows of hand-made tables are read or rejected, open and statement failures, a lock
 * held by another connection, many concurrent callers, and queued writes that must still land
 * after the last store handle is dropped.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "history_fixture.hpp"
#include "kolv/core/id.hpp"

namespace kolv::history::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Used with std::regex_match, so the whole created_at text must have this form, with no fractional
// seconds or offset.
const std::regex kTimeForm(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");

// The event must come back with the values given, and with a created_at that lies between two
// clock readings taken just before and just after the call.
TEST_F(HistoryTest, AddEventStoresRowWithDatabaseClockAndReadsItBack) {
  const auto path = file("h.db");
  auto store = open(path);
  const Uuid memory = core::new_memory_id();

  const std::string before = utc_now_text();
  const MemoryEvent event = add(*store, memory, "old text", "new text", MemoryAction::Update);
  const std::string after = utc_now_text();

  // Event ids are expected to be version 7 UUIDs.
  EXPECT_EQ(event.id.version(), 7);
  EXPECT_EQ(event.memory_id, memory);
  EXPECT_EQ(event.old_value, "old text");
  EXPECT_EQ(event.new_value, "new text");
  EXPECT_EQ(event.action, MemoryAction::Update);
  EXPECT_TRUE(std::regex_match(event.created_at, kTimeForm)) << event.created_at;
  // Plain string comparison orders these times correctly because every field is zero-padded and
  // fixed-width, from year down to second.
  EXPECT_LE(before, event.created_at);
  EXPECT_LE(event.created_at, after);

  // The row holds the texts in their stored forms, and created_at is the column default.
  EXPECT_THAT(raw_query(path,
                        "SELECT id, memory_id, old_value, new_value, action, created_at "
                        "FROM memory_history"),
              ElementsAre(Row{event.id.to_string(), memory.to_string(), "old text", "new text",
                              "UPDATE", event.created_at}));

  const auto events = history(*store, memory);
  ASSERT_EQ(events.size(), 1u);
  expect_same_event(events[0], event);
}

// Each case is written for a fresh memory, then checked against the event returned, the raw row
// and get_history; no combination of values and action is rejected.
TEST_F(HistoryTest, ValuesAndActionsAreStoredUnchecked) {
  struct Case {
    std::optional<std::string> old_value;
    std::optional<std::string> new_value;
    MemoryAction action;
    const char* word;
  };
  // The first case has neither value under Add, and the NUL case is built with an explicit length
  // of 10, so the byte after "nul" is part of the text the store must return in full.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, MemoryAction::Add, "ADD"},
      {std::nullopt, "added", MemoryAction::Add, "ADD"},
      {"before", "after", MemoryAction::Update, "UPDATE"},
      {"gone", std::nullopt, MemoryAction::Delete, "DELETE"},
      {"kept", "kept", MemoryAction::None, "NONE"},
      {"", "", MemoryAction::Update, "UPDATE"},  // empty text is not absent
      {"quote ' and \"; DROP TABLE memory_history; --", "zw\u00f6lf \U0001F600", MemoryAction::Add,
       "ADD"},
      {std::string("nul\0inside", 10), std::nullopt, MemoryAction::Delete, "DELETE"},
  };
  const auto path = file("h.db");
  auto store = open(path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    const Uuid memory = core::new_memory_id();
    const MemoryEvent event = add(*store, memory, c.old_value, c.new_value, c.action);
    EXPECT_EQ(event.old_value, c.old_value);
    EXPECT_EQ(event.new_value, c.new_value);

    // The two IS NULL columns come back as the integers 0 or 1, read as "0" or "1", so the
    // expected row only tests whether each value is present; an empty string must give "0".
    const auto rows = raw_query(path,
                                "SELECT action, old_value IS NULL, new_value IS NULL "
                                "FROM memory_history WHERE id = '" +
                                    event.id.to_string() + "'");
    EXPECT_THAT(rows, ElementsAre(Row{c.word, c.old_value ? "0" : "1", c.new_value ? "0" : "1"}));

    const auto events = history(*store, memory);
    ASSERT_EQ(events.size(), 1u);
    expect_same_event(events[0], event);
  }
  // Eight cases, eight rows: every case was stored, and none of them altered the table.
  EXPECT_EQ(raw_query(path, "SELECT count(*) FROM memory_history")[0][0], "8");
}

// On a fresh file, create lays out this schema: id is the primary key but not declared NOT NULL,
// memory_id, action and created_at are NOT NULL, and created_at defaults to the database's own UTC
// time in the history's text form.
TEST_F(HistoryTest, SchemaCreatesTableColumnsAndIndex) {
  const auto path = file("h.db");
  auto store = open(path);
  EXPECT_THAT(
      raw_query(path,
                "SELECT name, type, \"notnull\", dflt_value, pk "
                "FROM pragma_table_info('memory_history')"),
      ElementsAre(Row{"id", "TEXT", "0", std::nullopt, "1"},
                  Row{"memory_id", "TEXT", "1", std::nullopt, "0"},
                  Row{"old_value", "TEXT", "0", std::nullopt, "0"},
                  Row{"new_value", "TEXT", "0", std::nullopt, "0"},
                  Row{"action", "TEXT", "1", std::nullopt, "0"},
                  Row{"created_at", "TEXT", "1", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')", "0"}));
  // The index covers memory_id alone.
  EXPECT_THAT(raw_query(path,
                        "SELECT tbl_name, sql FROM sqlite_master WHERE type = 'index' "
                        "AND name = 'idx_history_memory_id'"),
              ElementsAre(Row{"memory_history",
                              "CREATE INDEX idx_history_memory_id ON memory_history(memory_id)"}));
}

// With 400 writes in a tight loop, most rows share a created_at second, so only a tie-break on
// insertion keeps the order; the rows of the other memory interleaved between them must be
// filtered out without disturbing it.
TEST_F(HistoryTest, EventsWithinOneSecondKeepInsertionOrder) {
  auto store = open(":memory:");
  const Uuid memory = core::new_memory_id();
  const Uuid other = core::new_memory_id();
  std::vector<std::string> written;
  for (int i = 0; i < 200; ++i) {
    written.push_back("v" + std::to_string(i));
    add(*store, memory, std::nullopt, written.back(), MemoryAction::Update);
    add(*store, other, std::nullopt, "other", MemoryAction::Add);
  }
  std::vector<std::string> read;
  for (const auto& e : history(*store, memory)) read.push_back(e.new_value.value_or("?"));
  EXPECT_EQ(read, written);
}

TEST_F(HistoryTest, HistoryIsOrderedByTimeThenInsertion) {
  // An index of that name made elsewhere is kept, and this one hands rows of equal time
  // over in descending id order: only an explicit tie-break keeps insertion order. The
  // rows are planted with fixed times, ids ascending as written, the first row latest.
  const auto path = file("h.db");
  { open(path); }
  // The replacement index orders equal times by id descending, so a query that took its order from
  // this index alone would return f2, f4 and f5 reversed.
  raw_exec(path,
           "DROP INDEX idx_history_memory_id; CREATE INDEX idx_history_memory_id ON "
           "memory_history(memory_id, created_at, id DESC)");
  // The memory id is planted as text and parsed for the lookup, so the stored form must match what
  // the store binds.
  const std::string memory = "0190a000-0000-7000-8000-000000000001";
  auto store = open(path);
  struct Planted {
    const char* id_tail;
    std::string memory_id;
    const char* value;
    const char* created_at;
  };
  // Expected order: f6 on the previous day, then f2, f4 and f5, which share 10:00:00 and follow
  // ascending id, then f1 at 10:00:09; f3 belongs to another memory and must not appear.
  const std::vector<Planted> rows = {
      {"f1", memory, "late", "2024-05-01T10:00:09Z"},
      {"f2", memory, "first", "2024-05-01T10:00:00Z"},
      {"f3", "some-other-memory", "x", "2024-05-01T10:00:00Z"},
      {"f4", memory, "second", "2024-05-01T10:00:00Z"},
      {"f5", memory, "third", "2024-05-01T10:00:00Z"},
      {"f6", memory, "earliest", "2024-04-30T23:59:59Z"},
  };
  // old_value is left out of the insert, so it is NULL in every planted row.
  for (const auto& r : rows) {
    raw_exec(path, fmt::format("INSERT INTO memory_history (id, memory_id, new_value, action, "
                               "created_at) VALUES ('0190a000-0000-7000-8000-0000000000{}', "
                               "'{}', '{}', 'ADD', '{}')",
                               r.id_tail, r.memory_id, r.value, r.created_at));
  }
  std::vector<std::string> read;
  for (const auto& e : history(*store, uuid(memory))) read.push_back(*e.new_value);
  EXPECT_THAT(read, ElementsAre("earliest", "first", "second", "third", "late"));
}

TEST_F(HistoryTest, RowsAreReadLeniently) {
  // A table made elsewhere without constraints is kept as it is; its rows show how every
  // column is read.
  const auto path = file("h.db");
  // The untyped table is created before the store opens it; the store must then work on it without
  // adding its own constraints.
  raw_exec(path,
           "CREATE TABLE memory_history (id, memory_id, old_value, new_value, action, "
           "created_at)");
  struct Case {
    std::string id, action;
    MemoryAction expected;
    std::string expected_id;
  };
  // Ids in dashed, bare upper-case or braced form read back as lower-case dashed text, while an
  // unparseable id reads as the all-zero UUID; actions must match exactly, so a lower-case, empty
  // or space-padded word reads as None.
  const std::vector<Case> cases = {
      {"0190a000-0000-7000-8000-000000000001", "ADD", MemoryAction::Add,
       "0190a000-0000-7000-8000-000000000001"},
      {"0190A000000070008000000000000002", "UPDATE", MemoryAction::Update,
       "0190a000-0000-7000-8000-000000000002"},
      {"{0190a000-0000-7000-8000-000000000003}", "DELETE", MemoryAction::Delete,
       "0190a000-0000-7000-8000-000000000003"},
      {"not-a-uuid", "NONE", MemoryAction::None, "00000000-0000-0000-0000-000000000000"},
      {"0190a000-0000-7000-8000-000000000005", "add", MemoryAction::None,
       "0190a000-0000-7000-8000-000000000005"},
      {"0190a000-0000-7000-8000-000000000006", "", MemoryAction::None,
       "0190a000-0000-7000-8000-000000000006"},
      {"0190a000-0000-7000-8000-000000000007", "ADD ", MemoryAction::None,
       "0190a000-0000-7000-8000-000000000007"},
  };
  const std::string memory = "0190a000-0000-7000-8000-0000000000aa";
  // Each row gets its own second, 10:00:00 up to 10:00:06, so history order equals case order; the
  // single-digit text allows at most ten cases.
  int second = 0;
  for (const auto& c : cases) {
    raw_exec(path, "INSERT INTO memory_history VALUES ('" + c.id + "', '" + memory +
                       "', NULL, 'n', '" + c.action + "', '2024-05-01T10:00:0" +
                       std::to_string(second++) + "Z')");
  }
  auto store = open(path);
  const auto events = history(*store, uuid(memory));
  ASSERT_EQ(events.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].id + " / " + cases[i].action);
    EXPECT_EQ(events[i].id.to_string(), cases[i].expected_id);
    EXPECT_EQ(events[i].memory_id.to_string(), memory);
    EXPECT_EQ(events[i].action, cases[i].expected);
    EXPECT_EQ(events[i].old_value, std::nullopt);
    EXPECT_EQ(events[i].new_value, "n");
    EXPECT_EQ(events[i].created_at, "2024-05-01T10:00:0" + std::to_string(i) + "Z");
  }
}

// Each case plants one bad row in its own file; a single bad column must fail get_history with a
// Sqlite error that names the column index and name and the stored type.
TEST_F(HistoryTest, UnreadableRowFailsTheWholeList) {
  struct Case {
    const char* name;
    std::string values;  // id, old_value, new_value, action, created_at
    std::string error;
  };
  const std::vector<Case> cases = {
      {"null action", "'e1', NULL, NULL, NULL, 't'",
       "SQLite error: Error(\"column 4 (action) holds NULL, expected TEXT\")"},
      {"null created_at", "'e1', NULL, NULL, 'ADD', NULL",
       "SQLite error: Error(\"column 5 (created_at) holds NULL, expected TEXT\")"},
      {"null id", "NULL, NULL, NULL, 'ADD', 't'",
       "SQLite error: Error(\"column 0 (id) holds NULL, expected TEXT\")"},
      {"integer action", "'e1', NULL, NULL, 7, 't'",
       "SQLite error: Error(\"column 4 (action) holds INTEGER, expected TEXT\")"},
      {"real old_value", "'e1', 1.5, NULL, 'ADD', 't'",
       "SQLite error: Error(\"column 2 (old_value) holds REAL, expected TEXT\")"},
      {"blob new_value", "'e1', NULL, x'00ff', 'ADD', 't'",
       "SQLite error: Error(\"column 3 (new_value) holds BLOB, expected TEXT\")"},
      {"invalid UTF-8", "'e1', CAST(x'61ff62' AS TEXT), NULL, 'ADD', 't'",
       "SQLite error: Error(\"column 2 (old_value) is not valid UTF-8\")"},
      {"surrogate in UTF-8", "'e1', NULL, CAST(x'eda080' AS TEXT), 'ADD', 't'",
       "SQLite error: Error(\"column 3 (new_value) is not valid UTF-8\")"},
  };
  // Column numbers in the messages count memory_id as column 1, which is why the case values leave
  // it out and it is spliced back in below.
  const std::string memory = "0190a000-0000-7000-8000-0000000000aa";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = file(std::string(c.name) + ".db");
    raw_exec(path,
             "CREATE TABLE memory_history (id, memory_id, old_value, new_value, action, "
             "created_at)");
    // A good row first: rows read before the bad one are dropped, not returned.
    raw_exec(path,
             "INSERT INTO memory_history VALUES ('e0', '" + memory + "', NULL, NULL, 'ADD', '')");
    // The case values are split at the first comma so memory_id can go second: "'e1', NULL, NULL,
    // NULL, 't'" gives id "'e1'" and rest " NULL, NULL, NULL, 't'".
    auto [id, rest] =
        std::pair{c.values.substr(0, c.values.find(',')), c.values.substr(c.values.find(',') + 1)};
    raw_exec(path, "INSERT INTO memory_history VALUES (" + id + ", '" + memory + "'," + rest + ")");
    auto store = open(path);
    // get_history is run directly rather than through the fixture helper, which would record the
    // expected failure as a test failure.
    auto events = run(store->get_history(uuid(memory)));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().kind(), ErrorKind::Sqlite);
    EXPECT_EQ(events.error().display(), c.error);
    // A failed job leaves the thread serving.
    EXPECT_TRUE(run(store->get_history(core::new_memory_id())));
  }
}

// A memory with no rows yields an empty list, not an error.
TEST_F(HistoryTest, UnknownMemoryHasEmptyHistory) {
  auto store = open(":memory:");
  add(*store, core::new_memory_id(), std::nullopt, "x", MemoryAction::Add);
  EXPECT_THAT(history(*store, core::new_memory_id()), IsEmpty());
}

// Reset must delete every memory's rows but keep the table and its indexes, and later writes must
// work as before.
TEST_F(HistoryTest, ResetEmptiesTheTableAndKeepsItInUse) {
  const auto path = file("h.db");
  auto store = open(path);
  const Uuid a = core::new_memory_id();
  const Uuid b = core::new_memory_id();
  add(*store, a, std::nullopt, "a", MemoryAction::Add);
  add(*store, b, std::nullopt, "b", MemoryAction::Add);

  ASSERT_TRUE(run(store->reset()));
  EXPECT_THAT(history(*store, a), IsEmpty());
  EXPECT_THAT(history(*store, b), IsEmpty());
  // Listed by name, the schema still holds the named index, the table and the automatic index
  // behind the TEXT primary key.
  EXPECT_THAT(raw_query(path, "SELECT type, name FROM sqlite_master ORDER BY name"),
              ElementsAre(Row{"index", "idx_history_memory_id"}, Row{"table", "memory_history"},
                          Row{"index", "sqlite_autoindex_memory_history_1"}));

  const MemoryEvent again = add(*store, a, "a", "a2", MemoryAction::Update);
  const auto events = history(*store, a);
  ASSERT_EQ(events.size(), 1u);
  expect_same_event(events[0], again);
}

// Each ":memory:" store is its own database, so a row written through one is invisible to the
// other.
TEST_F(HistoryTest, InMemoryStoresArePrivate) {
  auto first = open(":memory:");
  auto second = open(":memory:");
  const Uuid memory = core::new_memory_id();
  add(*first, memory, std::nullopt, "only in first", MemoryAction::Add);

  EXPECT_EQ(history(*first, memory).size(), 1u);
  EXPECT_THAT(history(*second, memory), IsEmpty());
  // Nothing was written to disk under that name.
  EXPECT_FALSE(fs::exists(":memory:"));
}

// Only the exact text ":memory:" means an in-memory database; a change of case or an added space
// makes it a relative file name, so the working directory is moved into the scratch directory and
// restored afterwards.
TEST_F(HistoryTest, NearMissesOfTheMemoryWordAreFileNames) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  for (const std::string name : {":MEMORY:", " :memory:", ":memory: "}) {
    SCOPED_TRACE(name);
    auto writer = open(name);
    const Uuid memory = core::new_memory_id();
    add(*writer, memory, std::nullopt, "kept", MemoryAction::Add);
    EXPECT_TRUE(fs::exists(dir_ / name));
    // A second store on the same file must see the first one's row, which shows both really use
    // the file.
    auto reader = open(name);  // a second store on the same file sees the row
    EXPECT_EQ(history(*reader, memory).size(), 1u);
  }
  fs::current_path(previous);
}

// The inner scope destroys the first store; reopening the file must return the three events with
// the same ids, values and times, in the order written.
TEST_F(HistoryTest, FileOutlivesTheStore) {
  const auto path = file("h.db");
  const Uuid memory = core::new_memory_id();
  std::vector<MemoryEvent> written;
  {
    auto store = open(path);
    written.push_back(add(*store, memory, std::nullopt, "one", MemoryAction::Add));
    written.push_back(add(*store, memory, "one", "two", MemoryAction::Update));
    written.push_back(add(*store, memory, "two", std::nullopt, MemoryAction::Delete));
  }
  auto reopened = open(path);
  const auto events = history(*reopened, memory);
  ASSERT_EQ(events.size(), written.size());
  for (std::size_t i = 0; i < events.size(); ++i) expect_same_event(events[i], written[i]);
}

// Every open failure is a Sqlite error whose text names the path or the offending byte, and none
// may leave a file or directory behind.
TEST_F(HistoryTest, OpenFailuresAreSqliteErrors) {
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::string missing = (dir_ / "no-such-dir" / "h.db").string();
  // The path is the directory, a separator, "cut", a NUL and "here.db", so the NUL sits at byte
  // directory.size() + 4; a 20-byte directory puts it at byte 24.
  const std::string with_nul = (dir_ / "cut").string() + std::string("\0here.db", 8);
  const std::string directory = dir_.string();
  const std::vector<Case> cases = {
      {"missing directory", missing, "SQLite error: unable to open database file: " + missing},
      {"NUL in path", with_nul,
       "SQLite error: database path contains a NUL character at byte " +
           std::to_string(directory.size() + 4)},
      {"a directory", directory, "SQLite error: unable to open database file: " + directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = run(SqliteHistory::create(c.path));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), ErrorKind::Sqlite);
    EXPECT_EQ(store.error().display(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
  EXPECT_FALSE(fs::exists(dir_ / "cut"));  // the path was not cut short at the NUL
}

// Opening a file of 4096 'x' bytes only fails once the schema runs, and the error then has the
// Error("...") form rather than the open form.
TEST_F(HistoryTest, FileThatIsNotADatabaseFailsAtTheSchema) {
  const auto path = file("notes.txt");
  std::ofstream(path) << std::string(4096, 'x');
  auto store = run(SqliteHistory::create(path));
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(), "SQLite error: Error(\"file is not a database\")");
}

// The trigger makes every insert abort; its RAISE text must come back as the job's error, no row
// may be left, and the same store must still answer the next call.
TEST_F(HistoryTest, FailedStatementFailsTheJobAndTheThreadGoesOn) {
  const auto path = file("h.db");
  { open(path); }
  raw_exec(path,
           "CREATE TRIGGER no_insert BEFORE INSERT ON memory_history "
           "BEGIN SELECT RAISE(ABORT, 'history is frozen'); END");
  auto store = open(path);
  const Uuid memory = core::new_memory_id();
  auto event = run(store->add_event(memory, std::nullopt, "x", MemoryAction::Add));
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().display(), "SQLite error: Error(\"history is frozen\")");
  EXPECT_THAT(history(*store, memory), IsEmpty());
}

// Another connection holding the file's write lock: a write waits out the busy timeout of
// 5000 ms, then fails with SQLite's busy text as a job failure; once the lock is gone the
// next write goes through.
TEST_F(HistoryTest, ALockedFileWaitsOutTheBusyTimeoutThenFails) {
  // The store is opened, and its schema made, before the other connection takes its exclusive
  // lock.
  const auto path = file("h.db");
  auto store = open(path);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  const Uuid memory = core::new_memory_id();
  const auto start = std::chrono::steady_clock::now();
  auto event = run(store->add_event(memory, std::nullopt, "x", MemoryAction::Add));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().display(), "SQLite error: Error(\"database is locked\")");
  // The failing write must have waited at least the full busy timeout.
  EXPECT_GE(waited, std::chrono::milliseconds(5000));

  // Rolling back releases the lock, after which the same store must write and read normally.
  EXPECT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  add(*store, memory, std::nullopt, "y", MemoryAction::Add);
  ASSERT_EQ(history(*store, memory).size(), 1u);
  EXPECT_EQ(history(*store, memory)[0].new_value, "y");
}

// Four threads times 50 coroutines times 5 events makes 1000 writes, spread over ten memories.
TEST_F(HistoryTest, ConcurrentCallersAreEachServedOnce) {
  const auto path = file("h.db");
  auto store = open(path);
  constexpr int kThreads = 4;
  constexpr int kCoroutines = 50;
  constexpr int kEventsEach = 5;
  const std::vector<Uuid> memories = [] {
    std::vector<Uuid> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(core::new_memory_id());
    return ids;
  }();

  // Plain threads each start a batch of coroutines, every one on a strand of its own, and
  // wait for their batch; all batches run at once.
  std::mutex mutex;
  std::vector<MemoryEvent> returned;
  std::vector<std::string> failures;
  auto writer = [&](int thread, int c) -> asio::awaitable<void> {
    for (int e = 0; e < kEventsEach; ++e) {
      // A coroutine's five events all go to one memory: thread 1, coroutine 3 picks index (1 * 50
      // + 3) % 10 = 3.
      const Uuid memory = memories[(thread * kCoroutines + c) % memories.size()];
      auto event = co_await store->add_event(
          memory, std::nullopt, fmt::format("{}-{}-{}", thread, c, e), MemoryAction::Add);
      // Coroutines on different strands run on the runtime's worker threads, so the shared result
      // vectors need the mutex.
      std::lock_guard lock(mutex);
      if (event)
        returned.push_back(*event);
      else
        failures.push_back(event.error().display());
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The latch counts finished coroutines; the completion handler ignores the exception
      // pointer, so a coroutine that throws still counts down and its missing events show up in
      // the totals.
      std::latch done(kCoroutines);
      for (int c = 0; c < kCoroutines; ++c) {
        asio::co_spawn(runtime_->make_strand(), writer(t, c),
                       [&](std::exception_ptr) { done.count_down(); });
      }
      done.wait();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_THAT(failures, IsEmpty());
  constexpr std::size_t kTotal = kThreads * kCoroutines * kEventsEach;
  ASSERT_EQ(returned.size(), kTotal);
  std::set<std::string> ids;
  for (const auto& e : returned) ids.insert(e.id.to_string());
  // Distinct returned ids must equal the total, as must the distinct ids stored.
  EXPECT_EQ(ids.size(), kTotal);
  EXPECT_EQ(raw_query(path, "SELECT count(*), count(DISTINCT id) FROM memory_history"),
            (std::vector<Row>{{std::to_string(kTotal), std::to_string(kTotal)}}));

  // Each coroutine's own events come back in the order it wrote them.
  std::size_t listed = 0;
  for (const Uuid& memory : memories) {
    std::map<std::string, int> last_seen;
    for (const auto& e : history(*store, memory)) {
      ++listed;
      ASSERT_TRUE(ids.contains(e.id.to_string()));
      const std::string& v = *e.new_value;
      // Each value is "thread-coroutine-event"; everything before the last dash names the writer
      // and the number after it is that writer's sequence.
      const auto writer = v.substr(0, v.rfind('-'));
      const int seq = std::stoi(v.substr(v.rfind('-') + 1));
      auto [it, fresh] = last_seen.try_emplace(writer, -1);
      // Each writer's sequence must start at 0 and grow by exactly one within its memory's
      // history, so a reordered or missing event fails here.
      EXPECT_EQ(seq, it->second + 1) << v;
      it->second = seq;
    }
  }
  EXPECT_EQ(listed, kTotal);
}

// The callers run on their own io_context, which only polling drives, so no caller ever resumes on
// the runtime.
TEST_F(HistoryTest, StoreDroppedWithJobsQueuedStillWritesThemAll) {
  const auto path = file("h.db");
  auto store = open(path);
  const Uuid memory = core::new_memory_id();
  constexpr int kCalls = 300;

  asio::io_context callers;
  std::vector<asio::cancellation_signal> signals(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(callers,
                   store->add_event(memory, std::nullopt, std::to_string(i), MemoryAction::Add),
                   asio::bind_cancellation_slot(signals[i].slot(), asio::detached));
  }
  // One poll runs each caller until it suspends on its queued insert.
  callers.poll();  // each call has queued its insert
  // Terminal cancellation, followed by the second poll, makes every caller give up waiting before
  // the store handle is dropped.
  for (auto& s : signals) s.emit(asio::cancellation_type::terminal);
  callers.poll();  // and each caller has stopped waiting
  store.reset();   // the last handle: the queue closes, the thread drains it and ends

  std::vector<Row> expected;
  for (int i = 0; i < kCalls; ++i) expected.push_back({std::to_string(i)});
  // Every queued write must still be stored, and in rowid order 0 to 299, so the jobs were carried
  // out in the order they were queued.
  EXPECT_EQ(raw_query(path, "SELECT new_value FROM memory_history ORDER BY rowid"), expected);
  // The connection is closed: the file opens afresh with every row in it.
  EXPECT_EQ(history(*open(path), memory).size(), static_cast<std::size_t>(kCalls));
}

}  // namespace
}  // namespace kolv::history::testing
