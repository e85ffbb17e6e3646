// clean_reply: an LLM reply without surrounding white space and code fences, before reading.
#pragma once

#include <string_view>

namespace kolv::dedup {

// Removes Unicode white space at both ends.
std::string_view trim_unicode(std::string_view text);

// Trims; then, when the text opens with a fence (three backquotes, optionally followed by
// "json"), strips every leading such fence and every trailing fence and trims again. A
// closing fence without an opening one stays, and nothing is cut from the middle.
std::string_view clean_reply(std::string_view raw);

}  // namespace kolv::dedup
