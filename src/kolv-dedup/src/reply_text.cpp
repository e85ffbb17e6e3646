/*
 * Strips surrounding white space and code fences from an LLM reply, returning a view into the
 * given text.
 */
#include "kolv/dedup/reply_text.hpp"

#include "kolv/core/text.hpp"

namespace kolv::dedup {

std::string_view clean_reply(std::string_view raw) {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJsonFence = "```json";
  std::string_view text = core::trim_unicode(raw);
  std::string_view opening;
  // "```json" is tested first because "```" is its prefix; only the chosen form is stripped
  // repeatedly.
  if (text.starts_with(kJsonFence)) {
    opening = kJsonFence;
  } else if (text.starts_with(kFence)) {
    opening = kFence;
  } else {
    return text;
  }
  while (text.starts_with(opening)) text.remove_prefix(opening.size());
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return core::trim_unicode(text);
}

}  // namespace kolv::dedup
