/*
 * Sends one Cohere rerank request carrying the query and every document text, reads the reply into
 * index and relevance-score pairs, and maps each pair back onto the input document it indexes. The
 * reply reader is built from field tables in which the results list and both fields of each result
 * are required. A transport or unreadable-body failure becomes a reranker error, while a failed
 * status is logged and answered with the documents in their input order.
 */
#include "cohere.hpp"

#include <fmt/format.h>

#include <array>

#include "kolv/core/json.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/http/provider_request.hpp"
#include "kolv/http/request_conventions.hpp"
#include "kolv/http/status.hpp"
#include "kolv/telemetry/trace.hpp"
#include "llm.hpp"

namespace kolv::reranker {

namespace {

using core::JsonCursor;
using core::Presence;
using core::ReadResult;

struct CohereRerankResult {
  std::uint64_t index = 0;
  float relevance_score = 0.0f;
};
struct CohereRerankResponse {
  std::vector<CohereRerankResult> results;
};

// Reads the index as usize and widens it to 64 bits, passing any read error through unchanged.
ReadResult<std::uint64_t> read_index(JsonCursor& c) {
  auto v = core::read_usize(c);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint64_t>(*v);
}

ReadResult<CohereRerankResult> read_result(JsonCursor& c) {
  static const std::array fields = {
      core::field("index", Presence::Required, &CohereRerankResult::index, read_index),
      core::field("relevance_score", Presence::Required, &CohereRerankResult::relevance_score,
                  core::read_f32),
  };
  return core::read_record<CohereRerankResult>(c, "CohereRerankResult", fields);
}

ReadResult<CohereRerankResponse> read_response(JsonCursor& c) {
  static const std::array fields = {
      core::field("results", Presence::Required, &CohereRerankResponse::results,
                  core::list_of(read_result)),
  };
  return core::read_record<CohereRerankResponse>(c, "CohereRerankResponse", fields);
}

// Text, metadata, id and the document's incoming score are carried over; only the new score comes
// from the caller.
RerankResult result_from(const RerankDocument& doc, float score) {
  return RerankResult{doc.text, doc.metadata, doc.id, score, doc.score};
}

}  // namespace

CohereReranker::CohereReranker(std::string api_key, std::string model,
                               asio::any_io_executor executor, std::string endpoint)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      client_(std::make_unique<http::HttpClient>(std::move(executor))),
      endpoint_(std::move(endpoint)) {}

Task<std::vector<RerankResult>> CohereReranker::rerank(std::string query,
                                                       std::span<const RerankDocument> documents,
                                                       std::size_t top_n) {
  // An empty list makes no request.
  if (documents.empty()) co_return std::vector<RerankResult>{};
  // The body is assembled by hand; each string goes through write_json so quotes in texts are
  // escaped, and top_n is sent as given, even 0.
  std::string body = "{\"model\":";
  body += core::write_json(Json(model_));
  body += ",\"query\":";
  body += core::write_json(Json(query));
  body += ",\"documents\":[";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    if (i) body += ',';
    body += core::write_json(Json(documents[i].text));
  }
  body += "],\"top_n\":";
  body += std::to_string(top_n);
  body += '}';

  auto reply = co_await http::post_provider_json(
      *client_, endpoint_, http::bearer_json_headers(api_key_), std::move(body),
      [](std::string_view text) { return core::read_document(text, read_response); });
  if (!reply) {
    const http::ProviderFailure& failure = reply.error();
    switch (failure.stage) {
      case http::ProviderFailure::Stage::Transport:
        co_return fail(KolvError::reranker(fmt::format("Cohere HTTP error: {}", failure.message)));
      case http::ProviderFailure::Stage::Body:
        co_return fail(
            KolvError::reranker(fmt::format("Cohere response parse error: {}", failure.message)));
      case http::ProviderFailure::Stage::Status:
        break;
    }
    // A refused rerank is no error: the documents keep their order.
    telemetry::event(0, telemetry::Level::Warn, "kolv_reranker::cohere",
                     "Cohere rerank failed, falling back to original order", [&] {
                       return telemetry::Fields{{"status", http::status_text(failure.status)},
                                                {"body", failure.body_text}};
                     });
    std::vector<RerankResult> fallback;
    // Each document keeps its own incoming score, so the list stays in input order; with top_n 0
    // it is empty.
    for (std::size_t i = 0; i < documents.size() && i < top_n; ++i) {
      fallback.push_back(result_from(documents[i], documents[i].score));
    }
    co_return fallback;
  }
  std::vector<RerankResult> results;
  for (const auto& r : reply->results) {
    // Indexes past the end are dropped; an index that appears twice yields two results.
    if (r.index < documents.size())
      results.push_back(result_from(documents[r.index], r.relevance_score));
  }
  // The reply is sorted again here, so the output order does not rest on the provider's order.
  sort_and_truncate(results, top_n);
  co_return results;
}

}  // namespace kolv::reranker
