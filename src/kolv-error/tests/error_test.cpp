/*
 * Pins the display text of every error kind and of the database-thread errors, and checks that
 * each enumerator keeps its declared discriminant. Because the strings are compared exactly,
 * changing a prefix, the kind order or the database message format breaks these tests.
 */
#include "kolv/error/error.hpp"

#include <gtest/gtest.h>

namespace kolv {
namespace {

// The cast check ties each kind to its position 0..12, so inserting or reordering kinds fails
// here.
TEST(KolvError, DisplayOfEveryKindInDeclarationOrder) {
  struct Case {
    ErrorKind kind;
    int discriminant;
    const char* display;
  };
  const Case cases[] = {
      {ErrorKind::Llm, 0, "LLM error: d"},
      {ErrorKind::Embedding, 1, "Embedding error: d"},
      {ErrorKind::VectorStore, 2, "Vector store error: d"},
      {ErrorKind::History, 3, "History DB error: d"},
      {ErrorKind::Config, 4, "Configuration error: d"},
      {ErrorKind::Serialization, 5, "Serialization error: d"},
      {ErrorKind::Http, 6, "HTTP error: d"},
      {ErrorKind::Json, 7, "JSON error: d"},
      {ErrorKind::Sqlite, 8, "SQLite error: d"},
      {ErrorKind::Reranker, 9, "Reranker error: d"},
      {ErrorKind::Graph, 10, "Graph store error: d"},
      {ErrorKind::NotFound, 11, "Not found: d"},
      {ErrorKind::Other, 12, "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.kind), c.discriminant);
    EXPECT_EQ(KolvError(c.kind, "d").display(), c.display);
  }
}

// Quotes, colons, line breaks and trailing spaces in the detail pass through as given; Other shows
// the detail alone.
TEST(KolvError, DetailIsInsertedUnchanged) {
  const std::string detail = "a \"quoted\": text\nwith a line break ";
  EXPECT_EQ(KolvError::not_found(detail).display(), "Not found: " + detail);
  EXPECT_EQ(KolvError::other(detail).display(), detail);
  EXPECT_EQ(KolvError::not_found("memory 0190aa4e-0000-7000-8000-000000000000").display(),
            "Not found: memory 0190aa4e-0000-7000-8000-000000000000");
}

// The close and job failures wrap the database message in fixed text, while a closed thread has a
// constant detail.
TEST(KolvError, DatabaseThreadErrors) {
  EXPECT_EQ(KolvError::db_thread_closed().display(), "SQLite error: ConnectionClosed");
  EXPECT_EQ(KolvError::db_thread_job_failed("no such table: memory_history").display(),
            "SQLite error: Error(\"no such table: memory_history\")");
  EXPECT_EQ(KolvError::db_thread_close_failed("database is locked").display(),
            "SQLite error: Close((Connection, \"database is locked\"))");
}

}  // namespace
}  // namespace kolv
