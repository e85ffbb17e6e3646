/*
 * Renders chat messages as the "role: content" text the models read, and drops system messages for
 * a raw add.
 */
#include "messages.hpp"

namespace kolv::store {

std::vector<std::string> render_messages(std::span<const ChatMessage> messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) lines.push_back(m.role + ": " + m.content);
  return lines;
}

std::string render_conversation(std::span<const ChatMessage> messages) {
  std::string text;
  const auto lines = render_messages(messages);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The separator goes before every line but the first, so two messages give "user:
    // a\nassistant: b".
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

std::vector<ChatMessage> non_system_messages(std::span<const ChatMessage> messages) {
  std::vector<ChatMessage> kept;
  for (const auto& m : messages) {
    // The match is exact and case-sensitive, so a "System" role is kept.
    if (m.role != "system") kept.push_back(m);
  }
  return kept;
}

}  // namespace kolv::store
