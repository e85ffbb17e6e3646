// How a conversation is shown to the models and which of its messages a raw add stores.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kolv/core/types.hpp"

namespace kolv::store {

// One "{role}: {content}" line per message, in order, nothing escaped or trimmed.
std::vector<std::string> render_messages(std::span<const ChatMessage> messages);
// The rendered lines joined by single line feeds, with none after the last.
std::string render_conversation(std::span<const ChatMessage> messages);
// The messages whose role is not exactly "system", in order.
std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> messages);

}  // namespace kolv::store
