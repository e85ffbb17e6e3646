// Asking the model for a JSON object: one request, its raw reply logged, then read by the
// caller's reader.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kolv/llm/client.hpp"
#include "kolv/runtime/task.hpp"

namespace kolv::llm {

// The DEBUG event that records a reply as received: its target, its message and the name of
// its one field, which holds the reply text.
struct RawReplyEvent {
  std::string_view target;
  std::string_view message;
  std::string_view field;
};

// Sends `messages` with the JSON reply format and records the reply text as `event` under the
// span `parent` (a telemetry::SpanId: 0 is the running task's span). The text, unread; an
// error of the call records nothing.
Task<std::string> ask_json_text(LlmClient& llm, std::span<const LlmMessage> messages,
                                std::uint64_t parent, RawReplyEvent event);

// ask_json_text, then `read` (std::string_view -> Result<T>) reads the reply: the reader
// decides what kind of error an unreadable reply is.
template <class Read>
auto ask_json(LlmClient& llm, std::span<const LlmMessage> messages, std::uint64_t parent,
              RawReplyEvent event, Read read)
    -> Task<typename std::invoke_result_t<Read&, std::string_view>::value_type> {
  auto raw = co_await ask_json_text(llm, messages, parent, event);
  if (!raw) co_return fail(std::move(raw.error()));
  co_return read(std::string_view(*raw));
}

}  // namespace kolv::llm
