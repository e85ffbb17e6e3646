/*
 * Sends one chat request that asks for a JSON-object reply, records the raw reply text as a DEBUG
 * event under the caller's span, and hands the text back unread.
 */
#include "kolv/llm/json_reply.hpp"

#include "kolv/telemetry/trace.hpp"

namespace kolv::llm {

Task<std::string> ask_json_text(LlmClient& llm, std::span<const LlmMessage> messages,
                                std::uint64_t parent, RawReplyEvent event) {
  // format is a local of the coroutine frame, so the pointer passed to chat_completion stays valid
  // across the co_await.
  const auto format = ResponseFormat::json();
  auto reply = co_await llm.chat_completion(messages, &format);
  if (!reply) co_return fail(std::move(reply.error()));
  // The event is only reached after a successful call, so a failed call logs nothing. The fields
  // are given as a callable that names the one field after event.field.
  telemetry::event(parent, telemetry::Level::Debug, event.target, event.message, [&] {
    return telemetry::Fields{{std::string(event.field), reply->content}};
  });
  // The content is moved out of the reply, which is not used again.
  co_return std::move(reply->content);
}

}  // namespace kolv::llm
