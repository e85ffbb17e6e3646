/*
 * Talks to an OpenAI-compatible embeddings endpoint. embed builds a JSON body from the model and
 * the input texts, posts it to base_url plus /embeddings with bearer headers, and reads the
 * reply's data[].embedding arrays into float vectors in the order of the data array.
 * create_embedding picks this client for OpenAI-compatible providers and turns the local provider
 * and any unknown provider into config errors.
 */
#include "openai.hpp"

#include <fmt/format.h>

#include <array>

#include "kolv/core/json.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/http/provider_request.hpp"
#include "kolv/http/request_conventions.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::embedding {

namespace {

using core::JsonCursor;
using core::Presence;
using core::ReadResult;

constexpr std::string_view kTarget = "kolv_embedding::openai";

struct EmbeddingData {
  std::vector<float> embedding;
};
struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};

// Each number is read as a double, then rounded to the nearest 32-bit float.
ReadResult<float> read_component(JsonCursor& c) {
  return core::read_f32(c);
}

// Only the embedding array of each data entry is read; no index field is consulted, so the order
// of data is the order of the result.
ReadResult<EmbeddingData> read_data(JsonCursor& c) {
  static const std::array fields = {
      core::field("embedding", Presence::Required, &EmbeddingData::embedding,
                  core::list_of(read_component)),
  };
  return core::read_record<EmbeddingData>(c, "EmbeddingData", fields);
}

ReadResult<EmbeddingResponse> read_response(JsonCursor& c) {
  static const std::array fields = {
      core::field("data", Presence::Required, &EmbeddingResponse::data, core::list_of(read_data)),
  };
  return core::read_record<EmbeddingResponse>(c, "EmbeddingResponse", fields);
}

}  // namespace

// The body is assembled by hand, with each string escaped by write_json. Model "m" with texts a
// and b gives {"model":"m","input":["a","b"]}, and no texts give an empty input array.
std::string embedding_request_body(std::string_view model, std::span<const std::string> texts) {
  std::string body = "{\"model\":";
  body += core::write_json(Json(model));
  body += ",\"input\":[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) body += ',';
    body += core::write_json(Json(texts[i]));
  }
  body += "]}";
  return body;
}

// The number of vectors is not compared with the number of texts sent; a reply with an empty data
// array yields no vectors.
core::ReadResult<std::vector<std::vector<float>>> read_embedding_reply(std::string_view body) {
  auto reply = core::read_document(body, read_response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  std::vector<std::vector<float>> vectors;
  vectors.reserve(reply->data.size());
  for (auto& d : reply->data) vectors.push_back(std::move(d.embedding));
  return vectors;
}

OpenAICompatibleEmbedding::OpenAICompatibleEmbedding(config::EmbeddingConfig config,
                                                     asio::any_io_executor executor)
    : config_(std::move(config)),
      client_(std::make_unique<http::HttpClient>(std::move(executor))) {}

Task<std::vector<std::vector<float>>> OpenAICompatibleEmbedding::embed(
    std::span<const std::string> texts) {
  std::string url = http::endpoint_url(config_.base_url, "/embeddings");
  std::string body = embedding_request_body(config_.model, texts);
  // The event is logged before url and body are moved into the request, while both still hold
  // their values.
  telemetry::event(0, telemetry::Level::Debug, kTarget, "sending embedding request", [&] {
    return telemetry::Fields{{"url", url},
                             {"model", config_.model},
                             {"count", static_cast<std::uint64_t>(texts.size())}};
  });
  auto vectors = co_await http::post_provider_json(*client_, std::move(url),
                                                   http::bearer_json_headers(config_.api_key),
                                                   std::move(body), read_embedding_reply);
  // A failure of the request or of reading the reply becomes an error of the embedding kind.
  if (!vectors) co_return fail(vectors.error().to_error(&KolvError::embedding));
  co_return std::move(*vectors);
}

Result<std::shared_ptr<EmbeddingClient>> create_embedding(const config::EmbeddingConfig& config,
                                                          asio::any_io_executor executor) {
  // OpenAI-compatible providers are checked first; the local provider gets its own error because
  // this build has no client for it.
  if (http::is_openai_compatible(config.provider)) {
    return std::make_shared<OpenAICompatibleEmbedding>(config, std::move(executor));
  }
  if (config.provider == kLocalEmbeddingProvider) {
    return fail(KolvError::config(fmt::format(
        "embedding provider {} needs the optional local-embedding feature, which this build "
        "does not include",
        kLocalEmbeddingProvider)));
  }
  return fail(KolvError::config(fmt::format("unknown embedding provider: {}", config.provider)));
}

}  // namespace kolv::embedding
