// The LLM reply reader: a reply cleaned of surrounding white space and code fences, then read
// as one JSON document.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kolv/core/json_reader.hpp"
#include "kolv/error/error.hpp"

namespace kolv::dedup {

// Trims; then, when the text opens with a fence (three backquotes, optionally followed by
// "json"), strips every leading such fence and every trailing fence and trims again. A
// closing fence without an opening one stays, and nothing is cut from the middle.
std::string_view clean_reply(std::string_view raw);

// How an unreadable reply fails: the error's kind and the text before the reader's message.
struct ReplyFailure {
  KolvError (*kind)(std::string);
  std::string_view prefix;
};

// Which readings a reply gets: the cleaned one only, or the reply as received first.
enum class ReplyReadings { Cleaned, AsReceivedThenCleaned };

// Reads one document with `read` (JsonCursor& -> ReadResult<T>). A failure is
// "{prefix}{message}\nRaw: {raw}", with the message of the cleaned reading and the reply as
// received.
template <class Read>
auto read_reply(std::string_view raw, Read&& read, ReplyFailure failure,
                ReplyReadings readings = ReplyReadings::Cleaned)
    -> Result<typename std::invoke_result_t<Read&, core::JsonCursor&>::value_type> {
  if (readings == ReplyReadings::AsReceivedThenCleaned) {
    if (auto first = core::read_document(raw, read)) return std::move(*first);
  }
  auto parsed = core::read_document(clean_reply(raw), read);
  if (parsed) return std::move(*parsed);
  std::string detail(failure.prefix);
  detail += parsed.error().display();
  detail += "\nRaw: ";
  detail += raw;
  return fail(failure.kind(std::move(detail)));
}

}  // namespace kolv::dedup
