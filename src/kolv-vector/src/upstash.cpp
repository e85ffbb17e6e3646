/*
 * Implements the VectorIndex operations against the Upstash Vector REST service, with each request
 * body built as JSON text by string concatenation. Every call except reset goes through post(),
 * which sends the body with bearer JSON headers to endpoint(path). post() turns transport, status
 * and body failures into errors and returns only the reply's "result" value. Each caller then
 * checks that value's shape and fails with the single parse_error() whenever it differs. update()
 * is a get() followed by a whole-entry upsert. list() pages through "range" with a cursor, filters
 * metadata in process with matches_filter and sorts the kept entries by id.
 */
#include "upstash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "kolv/core/json.hpp"
#include "kolv/core/utf8.hpp"
#include "kolv/http/request_conventions.hpp"
#include "kolv/telemetry/trace.hpp"
#include "kolv/vector/filter.hpp"
#include "upstash_filter.hpp"

namespace kolv::vector {

namespace {

constexpr std::string_view kTarget = "kolv_vector::upstash";
// Entries asked for per "range" request; list() sends as many requests as the cursor requires.
constexpr std::size_t kPageSize = 100;

// One fixed message for every reply whose shape is wrong, at any stage of decoding.
KolvError parse_error() {
  return KolvError::vector_store("Upstash response parse error: error decoding response body");
}

// For example 404 gives "404 Not Found" when reason_phrase knows the code; a code it does not know
// gives "<unknown status code>" as its reason.
std::string upstash_status(unsigned status) {
  const std::string_view reason = http::reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

// A failed status with the reply body as text; a body that broke off reads as empty.
KolvError status_error(std::string_view what, const http::Response& reply) {
  return KolvError::vector_store(
      fmt::format("{} {}: {}", what, upstash_status(reply.status),
                  reply.body_error ? std::string() : core::lossy_utf8(reply.body)));
}

std::string json_text(std::string_view text) {
  // Turns text into a quoted, escaped JSON string literal, so a filter expression or a cursor can
  // be spliced into a hand-built body; the cursor "0" becomes "\"0\"".
  return core::write_json(Json(std::string(text)));
}

// Members of the service's reply records; an optional key given as null counts as absent.
const Json* member(const Json& object, const char* key) {
  // Returns a pointer into `object`, valid only while `object` lives; nullptr when the key is
  // missing.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Fails on a non-array or on the first non-number element; doubles are narrowed to float, and an
// empty array succeeds with an empty `out`.
bool read_floats(const Json& array, std::vector<float>& out) {
  if (!array.is_array()) return false;
  out.clear();
  out.reserve(array.size());
  for (const Json& v : array) {
    if (!v.is_number()) return false;
    out.push_back(static_cast<float>(v.get<double>()));
  }
  return true;
}

// One record of a "fetch" or "range" reply.
struct FetchEntry {
  std::string id;
  std::vector<float> vector;
  Json metadata;
};

// "id" must be a string. A missing or null "vector" leaves the vector empty, and a missing
// "metadata" becomes a null Json.
bool read_fetch_entry(const Json& e, FetchEntry& out) {
  if (!e.is_object()) return false;
  const Json* id = member(e, "id");
  if (id == nullptr || !id->is_string()) return false;
  out.id = id->get<std::string>();
  out.vector.clear();
  if (const Json* v = member(e, "vector"); v != nullptr && !v->is_null())
    if (!read_floats(*v, out.vector)) return false;
  const Json* m = member(e, "metadata");
  out.metadata = m == nullptr ? Json() : *m;
  return true;
}

std::string upsert_body(const Uuid& id, std::span<const float> vector, const Json& payload) {
  // An array holding one record; top-level null values are removed from the payload before it is
  // written as "metadata".
  return "[{\"id\":\"" + id.to_string() + "\",\"vector\":" + core::write_f32_array(vector) +
         ",\"metadata\":" + core::write_json(strip_nulls(payload)) + "}]";
}

}  // namespace

Json strip_nulls(const Json& payload) {
  // For example {"a":1,"b":null} becomes {"a":1}; nulls nested deeper stay, and a non-object
  // payload is returned unchanged.
  if (!payload.is_object()) return payload;
  Json out = Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (!it.value().is_null()) out[it.key()] = it.value();
  return out;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  // Only the whole segments "." and ".." have their dots encoded ("." gives "%2E", ".." gives
  // "%2E%2E"); "a.b" keeps its dot.
  const bool dot_segment = text == "." || text == "..";
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '~' ||
                            (c == '.' && !dot_segment);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble, then low nibble: a space (0x20) becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

UpstashVectorIndex::UpstashVectorIndex(std::string url, std::string token, std::string ns,
                                       asio::any_io_executor executor)
    : url_(http::without_trailing_slashes(url)),
      token_(std::move(token)),
      namespace_(std::move(ns)),
      client_(std::make_unique<http::HttpClient>(std::move(executor))) {}

std::string UpstashVectorIndex::endpoint(std::string_view path) const {
  std::string out = url_ + "/" + std::string(path);
  if (!namespace_.empty()) out += "/" + encode_path_segment(namespace_);
  return out;
}

Task<Json> UpstashVectorIndex::post(std::string_view path, std::string body) {
  std::string url = endpoint(path);
  telemetry::event(0, telemetry::Level::Debug, kTarget, "upstash request", [&] {
    return telemetry::Fields{{"url", url}};
  });
  auto reply =
      co_await client_->post(std::move(url), http::bearer_json_headers(token_), std::move(body));
  // Checks run in a fixed order: transport error, then status, then a broken body, then JSON
  // shape. status_error reports a broken body itself, so a failed status wins over a body error.
  if (!reply) co_return fail(http::to_kolv_error(reply.error()));
  if (!reply->success()) co_return fail(status_error("Upstash HTTP", *reply));
  if (reply->body_error)
    co_return fail(
        KolvError::vector_store("Upstash response parse error: " + reply->body_error->message));
  auto parsed = core::parse_json(reply->body);
  // Unparseable text, a non-object reply or a missing "result" key all give the same parse error.
  if (!parsed || !parsed->is_object()) co_return fail(parse_error());
  auto result = parsed->find("result");
  if (result == parsed->end()) co_return fail(parse_error());
  co_return std::move(*result);
}

Task<void> UpstashVectorIndex::upsert(const Uuid& id, std::span<const float> vector,
                                      const Json& payload) {
  auto result = co_await post("upsert", upsert_body(id, vector, payload));
  if (!result) co_return fail(std::move(result.error()));
  // A successful upsert answers with a string result; any other type is treated as a malformed
  // reply.
  if (!result->is_string()) co_return fail(parse_error());
  co_return Result<void>{};
}

Task<void> UpstashVectorIndex::insert(Uuid id, std::span<const float> vector, Json payload) {
  // The by-value parameters live in the coroutine frame, so the references that upsert() holds
  // stay valid until it completes.
  co_return co_await upsert(id, vector, payload);
}

Task<std::vector<VectorSearchResult>> UpstashVectorIndex::search(std::span<const float> query,
                                                                 std::size_t limit,
                                                                 const MemoryFilter* filter) {
  // topK is the caller's limit; metadata is asked for, vectors are not.
  std::string body = "{\"vector\":" + core::write_f32_array(query) +
                     ",\"topK\":" + std::to_string(limit) +
                     ",\"includeMetadata\":true,\"includeVectors\":false";
  // A filter is added only when the translation restricts something; the expression travels as a
  // JSON string.
  if (auto text = upstash_filter_text(filter)) body += ",\"filter\":" + json_text(*text);
  body += "}";
  auto result = co_await post("query", std::move(body));
  if (!result) co_return fail(std::move(result.error()));
  if (!result->is_array()) co_return fail(parse_error());
  std::vector<VectorSearchResult> hits;
  for (const Json& e : *result) {
    // A malformed element fails the whole search, while an id that does not parse as a UUID is
    // skipped. Scores are narrowed to float.
    if (!e.is_object()) co_return fail(parse_error());
    const Json* id = member(e, "id");
    const Json* score = member(e, "score");
    if (id == nullptr || !id->is_string() || score == nullptr || !score->is_number())
      co_return fail(parse_error());
    auto uuid = Uuid::parse(id->get_ref<const std::string&>());
    if (!uuid) continue;
    const Json* metadata = member(e, "metadata");
    hits.push_back(VectorSearchResult{*uuid, static_cast<float>(score->get<double>()),
                                      metadata == nullptr ? Json() : *metadata});
  }
  co_return hits;
}

Task<void> UpstashVectorIndex::remove(const Uuid& id) {
  // The body is an array holding the one id; the result value is not inspected.
  auto result = co_await post("delete", "[\"" + id.to_string() + "\"]");
  if (!result) co_return fail(std::move(result.error()));
  co_return Result<void>{};
}

Task<std::optional<StoredEntry>> UpstashVectorIndex::get(const Uuid& id) {
  auto result = co_await post("fetch", "{\"ids\":[\"" + id.to_string() +
                                           "\"],\"includeMetadata\":true,\"includeVectors\":true}");
  if (!result) co_return fail(std::move(result.error()));
  if (!result->is_array()) co_return fail(parse_error());
  // The service answers null for an id it does not hold; any other element must be an entry.
  FetchEntry entry;
  // Every non-null element is validated before any is used; only one id was requested, so element
  // 0 is the answer and is read again below.
  for (const Json& e : *result)
    if (!e.is_null() && !read_fetch_entry(e, entry)) co_return fail(parse_error());
  // An empty array or a null first element means the id is not held: an empty optional, not an
  // error.
  if (result->empty() || (*result)[0].is_null()) co_return std::optional<StoredEntry>{};
  read_fetch_entry((*result)[0], entry);
  co_return std::optional<StoredEntry>(
      StoredEntry{std::move(entry.vector), std::move(entry.metadata)});
}

Task<void> UpstashVectorIndex::update(const Uuid& id, std::optional<std::span<const float>> vector,
                                      std::optional<Json> payload) {
  // A read-modify-write over two requests; a failure of get() is passed through, and an absent
  // entry becomes not_found.
  auto stored = co_await get(id);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return fail(KolvError::not_found("vector entry " + id.to_string()));
  StoredEntry& entry = **stored;
  // The span points into `stored`, which stays in the frame until upsert() completes.
  const std::span<const float> new_vector = vector ? *vector : std::span<const float>(entry.vector);
  // A new payload replaces the stored one whole; nothing is merged.
  const Json& new_payload = payload ? *payload : entry.payload;
  co_return co_await upsert(id, new_vector, new_payload);
}

Task<std::vector<ListedEntry>> UpstashVectorIndex::list(const MemoryFilter* filter,
                                                        std::optional<std::size_t> limit) {
  std::vector<ListedEntry> kept;
  // The first request uses cursor "0"; a returned nextCursor of "0" or "" ends the walk.
  std::string cursor = "0";
  for (;;) {
    auto result = co_await post("range", "{\"cursor\":" + json_text(cursor) +
                                             ",\"limit\":" + std::to_string(kPageSize) +
                                             ",\"includeMetadata\":true,\"includeVectors\":false}");
    if (!result) co_return fail(std::move(result.error()));
    if (!result->is_object()) co_return fail(parse_error());
    const Json* next = member(*result, "nextCursor");
    const Json* vectors = member(*result, "vectors");
    if (next == nullptr || !next->is_string() || vectors == nullptr || !vectors->is_array())
      co_return fail(parse_error());
    for (const Json& e : *vectors) {
      FetchEntry entry;
      if (!read_fetch_entry(e, entry)) co_return fail(parse_error());
      auto uuid = Uuid::parse(entry.id);
      if (!uuid) continue;
      // The filter is applied here with matches_filter, so list follows in-process filter rules
      // rather than the service's expression rules.
      if (filter != nullptr && !matches_filter(entry.metadata, *filter)) continue;
      kept.push_back(ListedEntry{*uuid, std::move(entry.metadata)});
    }
    // The limit is checked once per page, and the truncation happens before sorting. With a limit
    // of 150 and pages of 100 all kept, kept reaches 200 after the second page and is cut to 150,
    // keeping page order rather than the lowest ids.
    if (limit && kept.size() >= *limit) {
      kept.resize(*limit);
      break;
    }
    const std::string& next_cursor = next->get_ref<const std::string&>();
    if (next_cursor.empty() || next_cursor == "0") break;
    cursor = next_cursor;
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ListedEntry& a, const ListedEntry& b) { return a.id < b.id; });
  co_return kept;
}

Task<void> UpstashVectorIndex::reset() {
  // Only the bearer header and an empty body are sent; the reply's body is never parsed, only its
  // status is checked.
  std::vector<http::Header> headers{http::bearer_header(token_)};
  auto reply = co_await client_->post(endpoint("reset"), std::move(headers), std::string());
  if (!reply) co_return fail(http::to_kolv_error(reply.error()));
  if (!reply->success()) co_return fail(status_error("Upstash reset HTTP", *reply));
  co_return Result<void>{};
}

}  // namespace kolv::vector
