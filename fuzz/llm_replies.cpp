// The readers of what a model service sends back, on any bytes: the chat and embedding reply
// bodies, the fact and update-decision replies and the rerank score. Each gives a value or an
// error text, never a crash; a score is always inside [0, 1].
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "kolv/dedup/scorer.hpp"
#include "kolv/llm/openai.hpp"
#include "llm.hpp"
#include "openai.hpp"
#include "pipeline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto content = kolv::llm::read_chat_reply(text); !content)
    FUZZ_CHECK(!content.error().message.empty());
  if (auto vectors = kolv::embedding::read_embedding_reply(text); !vectors)
    FUZZ_CHECK(!vectors.error().message.empty());
  (void)kolv::store::parse_json_response(text);
  (void)kolv::dedup::parse_memory_update_response(text);
  const float score = kolv::reranker::score_from_reply(text);
  FUZZ_CHECK(score >= 0.0f && score <= 1.0f);
  return 0;
}
