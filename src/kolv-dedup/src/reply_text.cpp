#include "kolv/dedup/reply_text.hpp"

#include <cstdint>

#include "kolv/core/utf8.hpp"

namespace kolv::dedup {

namespace {

bool is_unicode_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = core::decode_utf8(text.substr(begin));
    if (!cp || !is_unicode_space(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = core::utf8_step_back(text, end);
    const auto cp = core::decode_utf8(text.substr(start, end - start));
    if (!cp || start + cp->length != end || !is_unicode_space(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view clean_reply(std::string_view raw) {
  constexpr std::string_view kFence = "```";
  constexpr std::string_view kJsonFence = "```json";
  std::string_view text = trim_unicode(raw);
  std::string_view opening;
  if (text.starts_with(kJsonFence)) {
    opening = kJsonFence;
  } else if (text.starts_with(kFence)) {
    opening = kFence;
  } else {
    return text;
  }
  while (text.starts_with(opening)) text.remove_prefix(opening.size());
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return trim_unicode(text);
}

}  // namespace kolv::dedup
