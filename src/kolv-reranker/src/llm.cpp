/*
 * Scores each document by asking a chat model for a single number and reads that number from
 * free-form reply text. rerank builds one prompt per document, awaits the completions one after
 * another, and turns every reply into a score in [0, 1]; a failed call is logged and scores 0.5.
 * score_from_reply first reads the whole trimmed reply as a number, then falls back to runs of
 * digits and points. The number reader is a strict grammar check followed by from_chars, with
 * out-of-range values settled by magnitude.
 */
#include "llm.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "kolv/core/text.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::reranker {

namespace {

constexpr std::string_view kPrompt =
    "Rate the relevance of the following document to the query on a scale from 0.0 to 1.0.\n"
    "Respond with ONLY a single number (e.g. 0.85). No explanation.\n\n"
    "Query: {query}\n\nDocument: {document}\n\nScore:";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  // pos moves past the inserted text, so a replacement that contains `from` is not expanded again.
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Decimal exponent of the first significant digit of a valid decimal number: 0 for 5.0,
// -2 for 0.01, 1 for 12.
long magnitude(std::string_view s) {
  long exponent = 0;
  if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
    std::string_view digits = s.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The exponent is capped at 100000 so a long digit run cannot overflow long.
    for (char d : digits) exponent = std::min(exponent * 10 + (d - '0'), 100000L);
    if (negative) exponent = -exponent;
    s = s.substr(0, e);
  }
  const std::size_t point = std::min(s.find('.'), s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] < '1' || s[i] > '9') continue;
    // For "1e-50": exponent -50, no point so point is 1, first digit at 0, giving -50.
    return exponent +
           (i < point ? static_cast<long>(point - i) - 1 : -static_cast<long>(i - point));
  }
  return -100000L;  // zero
}

// A valid decimal number (the grammar below) rounded to the nearest 32-bit float. Locale
// independent, unlike strtof, which reads "0,85" in some locales and stops at "0.85".
float to_f32(std::string_view s) {
  // s is never empty here, since parse_number calls this only after finding a digit. The sign is
  // stripped because from_chars takes no leading plus, and is put back on the result, so "-1e-50"
  // gives -0.0.
  const bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // from_chars leaves value unchanged when out of range, so it is set from the magnitude: "1e50"
  // gives infinity.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range a float holds: overflow reads as infinity, underflow as zero.
    value = magnitude(s) >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
  }
  return negative ? -value : value;
}

// A decimal float as the whole text: [+-] (digits [. digits*] | . digits) [e [+-] digits],
// or inf / infinity / nan in any case.
std::optional<float> parse_number(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (core::iequals_ascii(body, "nan")) return std::nanf("");  // read, but never a score
  if (core::iequals_ascii(body, "inf") || core::iequals_ascii(body, "infinity")) {
    return s[0] == '-' ? -std::numeric_limits<float>::infinity()
                       : std::numeric_limits<float>::infinity();
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // An empty text or a lone "." fails here; "1." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // "1e" and "1e+" are refused.
    if (exp_digits == 0) return std::nullopt;
  }
  // Any trailing character, such as a space or a second point, refuses the whole text.
  if (i != body.size()) return std::nullopt;
  return to_f32(s);
}

}  // namespace

std::string scoring_prompt(std::string_view query, std::string_view document) {
  std::string prompt(kPrompt);
  replace_all(prompt, "{query}", query);
  replace_all(prompt, "{document}", document);
  return prompt;
}

float score_from_reply(std::string_view reply) {
  const std::string_view text = core::trim_unicode(reply);
  std::optional<float> score = parse_number(text);
  if (!score) {
    std::size_t start = 0;
    // The loop runs to i == size so the last run is read too. Any char other than a digit or point
    // splits pieces, so signs and exponents are lost: "-0.3" yields 0.3, and "score 0.8 of 1"
    // yields 0.8, the first readable piece.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      const bool boundary = i == text.size() ||
                            !(std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.');
      if (!boundary) continue;
      auto piece = text.substr(start, i - start);
      start = i + 1;
      // Pieces with two points, such as "0.85.", are passed over.
      if (piece.empty() || piece.find('.') != piece.rfind('.')) continue;
      if ((score = parse_number(piece))) break;
    }
  }
  // Infinities clamp like any number; only NaN, which has no place in the order, is no score.
  if (!score || std::isnan(*score)) return 0.5f;
  // "7" gives 1.0 and "-inf" gives 0.0.
  return std::clamp(*score, 0.0f, 1.0f);
}

LlmReranker::LlmReranker(std::string base_url, std::string api_key, std::string model,
                         asio::any_io_executor executor)
    : llm_(config::LlmConfig{"openai", std::move(base_url), std::move(api_key), std::move(model),
                             0.0f, 50},
           std::move(executor)) {}

Task<std::vector<RerankResult>> LlmReranker::rerank(std::string query,
                                                    std::span<const RerankDocument> documents,
                                                    std::size_t top_n) {
  std::vector<RerankResult> results;
  results.reserve(documents.size());
  // Every document is scored, even beyond top_n, one awaited call at a time; an empty list makes
  // no call.
  for (const RerankDocument& doc : documents) {
    const llm::LlmMessage message = llm::LlmMessage::user(scoring_prompt(query, doc.text));
    auto reply = co_await llm_.chat_completion(std::span(&message, 1), nullptr);
    // A failed call does not fail the rerank: the document keeps the neutral 0.5 and a warning
    // names its id.
    float score = 0.5f;
    if (reply) {
      score = score_from_reply(reply->content);
    } else {
      telemetry::event(0, telemetry::Level::Warn, "kolv_reranker::llm",
                       "LLM rerank scoring failed, using 0.5", [&] {
                         return telemetry::Fields{{"doc_id", doc.id.to_string()},
                                                  {"error", reply.error().display()}};
                       });
    }
    results.push_back(RerankResult{doc.text, doc.metadata, doc.id, score, doc.score});
  }
  sort_and_truncate(results, top_n);
  co_return results;
}

}  // namespace kolv::reranker
