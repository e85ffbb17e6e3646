/*
 * Maps each error kind to its fixed display prefix and builds the detail strings of the
 * database-thread errors. display joins the prefix and detail with nothing in between, so each
 * prefix carries its own colon and space, and Other's empty prefix leaves the bare detail.
 */
#include "kolv/error/error.hpp"

#include <fmt/format.h>

namespace kolv::error {

std::string_view kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Llm:
      return "LLM error: ";
    case ErrorKind::Embedding:
      return "Embedding error: ";
    case ErrorKind::VectorStore:
      return "Vector store error: ";
    case ErrorKind::History:
      return "History DB error: ";
    case ErrorKind::Config:
      return "Configuration error: ";
    case ErrorKind::Serialization:
      return "Serialization error: ";
    case ErrorKind::Http:
      return "HTTP error: ";
    case ErrorKind::Json:
      return "JSON error: ";
    case ErrorKind::Sqlite:
      return "SQLite error: ";
    case ErrorKind::Reranker:
      return "Reranker error: ";
    case ErrorKind::Graph:
      return "Graph store error: ";
    case ErrorKind::NotFound:
      return "Not found: ";
    case ErrorKind::Other:
      return "";
  }
  // Reached only when kind holds a value outside the thirteen enumerators, such as one made by a
  // cast; such a value displays like Other.
  return "";
}

KolvError KolvError::db_thread_close_failed(std::string_view db_message) {
  // The message is inserted between quotes without escaping, so "database is locked" gives
  // Close((Connection, "database is locked")).
  return sqlite(fmt::format("Close((Connection, \"{}\"))", db_message));
}

KolvError KolvError::db_thread_job_failed(std::string_view db_message) {
  return sqlite(fmt::format("Error(\"{}\")", db_message));
}

// No separator is added here; "Not found: " plus "x" gives "Not found: x".
std::string KolvError::display() const {
  std::string out(kind_prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace kolv::error
