// KolvError: the one error value every fallible operation of the system returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kolv::error {

// Declaration order is the discriminant 0..12.
enum class ErrorKind : std::uint8_t {
  Llm,
  Embedding,
  VectorStore,
  History,
  Config,
  Serialization,
  Http,
  Json,
  Sqlite,
  Reranker,
  Graph,
  NotFound,
  Other,
};

// The fixed display prefix of a kind ("LLM error: ", ..., "" for Other).
std::string_view kind_prefix(ErrorKind kind);

class KolvError {
 public:
  KolvError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  static KolvError llm(std::string d) { return {ErrorKind::Llm, std::move(d)}; }
  static KolvError embedding(std::string d) { return {ErrorKind::Embedding, std::move(d)}; }
  static KolvError vector_store(std::string d) { return {ErrorKind::VectorStore, std::move(d)}; }
  static KolvError history(std::string d) { return {ErrorKind::History, std::move(d)}; }
  static KolvError config(std::string d) { return {ErrorKind::Config, std::move(d)}; }
  static KolvError serialization(std::string d) { return {ErrorKind::Serialization, std::move(d)}; }
  // Http and Json carry the outside component's display text as their detail.
  static KolvError http(std::string d) { return {ErrorKind::Http, std::move(d)}; }
  static KolvError json(std::string d) { return {ErrorKind::Json, std::move(d)}; }
  static KolvError sqlite(std::string d) { return {ErrorKind::Sqlite, std::move(d)}; }
  static KolvError reranker(std::string d) { return {ErrorKind::Reranker, std::move(d)}; }
  static KolvError graph(std::string d) { return {ErrorKind::Graph, std::move(d)}; }
  static KolvError not_found(std::string d) { return {ErrorKind::NotFound, std::move(d)}; }
  static KolvError other(std::string d) { return {ErrorKind::Other, std::move(d)}; }

  // Errors of the channel to the history database thread.
  static KolvError db_thread_closed() { return sqlite("ConnectionClosed"); }
  static KolvError db_thread_close_failed(std::string_view db_message);
  static KolvError db_thread_job_failed(std::string_view db_message);

  ErrorKind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // Prefix of the kind followed by the detail, unchanged.
  std::string display() const;

  friend bool operator==(const KolvError&, const KolvError&) = default;

 private:
  ErrorKind kind_;
  std::string detail_;
};

template <class T>
using Result = std::expected<T, KolvError>;

inline std::unexpected<KolvError> fail(KolvError e) {
  return std::unexpected<KolvError>(std::move(e));
}

}  // namespace kolv::error

namespace kolv {
using error::ErrorKind;
using error::fail;
using error::KolvError;
using error::Result;
}  // namespace kolv
