/*
 * Chat completions against an OpenAI-compatible endpoint. chat_request_body writes the JSON body
 * by hand with its keys in a fixed order. chat_completion joins the base URL with
 * /chat/completions, logs the request, and posts it with bearer JSON headers. read_chat_reply then
 * reads the reply through a chain of record readers (response, choices list, choice, message,
 * optional content) and keeps only the first choice's content. create_llm builds this client only
 * for an exactly matching provider word.
 */
#include "kolv/llm/openai.hpp"

#include <fmt/format.h>

#include <array>

#include "kolv/core/json.hpp"
#include "kolv/core/json_reader.hpp"
#include "kolv/http/provider_request.hpp"
#include "kolv/http/request_conventions.hpp"
#include "kolv/telemetry/trace.hpp"

namespace kolv::llm {

namespace {

using core::JsonCursor;
using core::Presence;
using core::ReadResult;

constexpr std::string_view kTarget = "kolv_llm::openai";

// write_json of a string Json gives the quoted, escaped literal, so a content of say "hi" plus a
// newline is written with \" and \n escapes.
void append_string(std::string& out, std::string_view text) {
  out += core::write_json(Json(text));
}

struct ChoiceMessage {
  std::optional<std::string> content;
};
struct Choice {
  ChoiceMessage message;
};
struct ChatCompletionResponse {
  std::vector<Choice> choices;
};

// The field tables are static and built once; content is optional, so a missing or null content
// reads as an empty optional.
ReadResult<ChoiceMessage> read_choice_message(JsonCursor& c) {
  static const std::array fields = {
      core::field("content", Presence::Optional, &ChoiceMessage::content,
                  core::optional_of(core::read_string)),
  };
  return core::read_record<ChoiceMessage>(c, "ChoiceMessage", fields);
}

ReadResult<Choice> read_choice(JsonCursor& c) {
  static const std::array fields = {
      core::field("message", Presence::Required, &Choice::message, read_choice_message),
  };
  return core::read_record<Choice>(c, "Choice", fields);
}

// choices is required, so {} fails with a missing-field error; extra keys such as id or index are
// not listed here.
ReadResult<ChatCompletionResponse> read_response(JsonCursor& c) {
  static const std::array fields = {
      core::field("choices", Presence::Required, &ChatCompletionResponse::choices,
                  core::list_of(read_choice)),
  };
  return core::read_record<ChatCompletionResponse>(c, "ChatCompletionResponse", fields);
}

}  // namespace

std::string chat_request_body(const config::LlmConfig& config, std::span<const LlmMessage> messages,
                              const ResponseFormat* format) {
  // The body is written as compact JSON with keys in the order model, messages, temperature,
  // max_tokens, then response_format when present.
  std::string body = "{\"model\":";
  append_string(body, config.model);
  body += ",\"messages\":[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) body += ',';
    body += "{\"role\":";
    append_string(body, messages[i].role);
    body += ",\"content\":";
    append_string(body, messages[i].content);
    body += '}';
  }
  // write_f32 prints the float in its shortest form, so 0.7f gives 0.7 and zero gives 0.0.
  body += "],\"temperature\":";
  body += core::write_f32(config.temperature);
  body += ",\"max_tokens\":";
  body += std::to_string(config.max_tokens);
  // A null format leaves out the key entirely, so the body then has four keys.
  if (format) {
    body += ",\"response_format\":{\"type\":";
    append_string(body, format->type);
    body += '}';
  }
  body += '}';
  return body;
}

core::ReadResult<std::string> read_chat_reply(std::string_view body) {
  // read_document reads the whole body; trailing characters or duplicate keys fail here.
  auto reply = core::read_document(body, read_response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // No choices, a message without content and a null content all give an empty string rather than
  // an error.
  if (reply->choices.empty()) return std::string();
  return reply->choices.front().message.content.value_or(std::string());
}

OpenAICompatibleLlm::OpenAICompatibleLlm(config::LlmConfig config, asio::any_io_executor executor)
    : config_(std::move(config)),
      client_(std::make_unique<http::HttpClient>(std::move(executor))) {}

Task<LlmResponse> OpenAICompatibleLlm::chat_completion(std::span<const LlmMessage> messages,
                                                       const ResponseFormat* format) {
  // endpoint_url drops every trailing slash of base_url first, so "…/v1//" still becomes
  // "…/v1/chat/completions".
  std::string url = http::endpoint_url(config_.base_url, "/chat/completions");
  std::string body = chat_request_body(config_, messages, format);
  // Parent 0 puts the event under the running task's span; it records the final URL and the model.
  telemetry::event(0, telemetry::Level::Debug, kTarget, "sending chat completion request", [&] {
    return telemetry::Fields{{"url", url}, {"model", config_.model}};
  });
  // The reader runs on the reply body, and a body it cannot read comes back as an error of this
  // call.
  auto content = co_await http::post_provider_json(*client_, std::move(url),
                                                   http::bearer_json_headers(config_.api_key),
                                                   std::move(body), read_chat_reply);
  // The tests show that a failed status is displayed as an LLM error, while transport and decoding
  // failures stay HTTP errors.
  if (!content) co_return fail(content.error().to_error(&KolvError::llm));
  co_return LlmResponse{std::move(*content)};
}

Result<std::shared_ptr<LlmClient>> create_llm(const config::LlmConfig& config,
                                              asio::any_io_executor executor) {
  // Only an exact provider word is accepted; anything else becomes a configuration error that
  // quotes the word, even an empty one.
  if (http::is_openai_compatible(config.provider)) {
    return std::make_shared<OpenAICompatibleLlm>(config, std::move(executor));
  }
  return fail(KolvError::config(fmt::format("unknown LLM provider: {}", config.provider)));
}

}  // namespace kolv::llm
