#include "kolv/core/id.hpp"
#include "kolv/dedup/scorer.hpp"
#include "kolv/store/clock.hpp"
#include "kolv/store/engine.hpp"
#include "kolv/store/messages.hpp"
#include "kolv/store/pipeline.hpp"
#include "kolv/store/prompts.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {
constexpr std::size_t kCandidatesPerFact = 5;
}  // namespace

Task<std::vector<MemoryActionResult>> MemoryEngine::add_vector_with_inference(
    const std::vector<ChatMessage>& messages, const ScopeIds& ids,
    const std::optional<Json>& metadata, const MemoryFilter& filter, telemetry::SpanId span) {
  // A. Facts of the conversation.
  const auto prompt = fact_extraction_prompt(config_, ids.agent_id, messages);
  auto facts = co_await extract_facts(
      *llm, fact_extraction_messages(prompt, today_date(), render_conversation(messages)), span);
  if (!facts) co_return fail(std::move(facts.error()));
  if (facts->empty()) co_return std::vector<MemoryActionResult>{};
  telemetry::event(span, Level::Debug, kEngineTarget, "extracted facts", [&] {
    return telemetry::Fields{{"count", static_cast<std::uint64_t>(facts->size())}};
  });

  // B. The stored memories most similar to each fact, within the add's scope.
  std::vector<std::string> fact_texts;
  fact_texts.reserve(facts->size());
  for (const auto& f : *facts) fact_texts.push_back(f.text);
  auto vectors = co_await embed_texts(std::move(fact_texts));
  if (!vectors) co_return fail(std::move(vectors.error()));
  std::vector<dedup::Candidate> candidates;
  for (const auto& v : *vectors) {
    auto hits = co_await vector_index->search(v, kCandidatesPerFact, &filter);
    if (!hits) co_return fail(std::move(hits.error()));
    for (auto& hit : *hits) {
      if (auto text = stored_text(hit.metadata)) {
        candidates.push_back({hit.id, std::move(*text), hit.score});
      }
    }
  }

  // C. The LLM's decision, against the candidates under small ids.
  const auto existing = dedup::deduplicate_memories(std::move(candidates));
  auto [memory_list, mapping] = dedup::build_existing_memory_dict(existing);
  auto list_text = write_memory_list(memory_list);
  if (!list_text) co_return fail(std::move(list_text.error()));
  auto facts_text = write_facts(*facts);
  if (!facts_text) co_return fail(std::move(facts_text.error()));
  auto decisions = co_await decide_memory_updates(
      *llm,
      build_update_memory_prompt(config_.custom_update_memory_prompt, *list_text, *facts_text),
      span);
  if (!decisions) co_return fail(std::move(decisions.error()));

  // D. The decisions, one after another in the order of the reply.
  const std::string timestamp = chrono_now();
  std::vector<MemoryActionResult> results;
  for (const auto& d : decisions->memory) {
    if (d.event == MemoryAction::Add) {
      // The id the LLM wrote is ignored: a new memory always gets a new id.
      const Uuid id = core::new_memory_id();
      auto vector = co_await embed_text(d.text);
      if (!vector) co_return fail(std::move(vector.error()));
      auto inserted = co_await vector_index->insert(
          id, *vector, new_memory_payload(d.text, ids, timestamp, metadata));
      if (!inserted) co_return fail(std::move(inserted.error()));
      auto event = co_await history_store->add_event(id, std::nullopt, d.text, MemoryAction::Add);
      if (!event) co_return fail(std::move(event.error()));
      results.push_back({id, MemoryAction::Add, std::nullopt, d.text});
      continue;
    }

    const auto id = mapping.resolve(d.id);
    if (!id) continue;

    if (d.event == MemoryAction::None) {
      if (!ids.agent_id && !ids.run_id) continue;
      auto stored = co_await vector_index->get(*id);
      if (!stored || !*stored) continue;
      Json payload = std::move((*stored)->payload);
      if (!rewrite_session_ids(payload, ids, timestamp)) continue;
      // A failed rewrite of the session ids does not fail the add.
      (void)co_await vector_index->update(*id, std::nullopt, std::move(payload));
      telemetry::event(span, Level::Debug, kEngineTarget, "updated session IDs on NONE action",
                       [&] {
                         return telemetry::Fields{{"id", id->to_string()}};
                       });
      continue;
    }

    // UPDATE and DELETE record the text that was stored, whatever the LLM says it was.
    auto stored = co_await vector_index->get(*id);
    if (!stored) co_return fail(std::move(stored.error()));

    if (d.event == MemoryAction::Update) {
      if (!*stored) co_return fail(KolvError::not_found("vector entry " + id->to_string()));
      const OptText old_value = stored_text((*stored)->payload);
      auto vector = co_await embed_text(d.text);
      if (!vector) co_return fail(std::move(vector.error()));
      // The memory is edited, not replaced: its creation time, role and the ids and metadata
      // this add does not give stay.
      auto payload =
          updated_by_decision(std::move((*stored)->payload), d.text, ids, timestamp, metadata);
      auto updated = co_await vector_index->update(*id, *vector, std::move(payload));
      if (!updated) co_return fail(std::move(updated.error()));
      auto event = co_await history_store->add_event(*id, old_value, d.text, MemoryAction::Update);
      if (!event) co_return fail(std::move(event.error()));
      results.push_back({*id, MemoryAction::Update, old_value, d.text});
      continue;
    }

    const OptText old_value = *stored ? stored_text((*stored)->payload) : std::nullopt;
    auto removed = co_await vector_index->remove(*id);
    if (!removed) co_return fail(std::move(removed.error()));
    auto event =
        co_await history_store->add_event(*id, old_value, std::nullopt, MemoryAction::Delete);
    if (!event) co_return fail(std::move(event.error()));
    results.push_back({*id, MemoryAction::Delete, old_value, std::nullopt});
  }
  co_return results;
}

}  // namespace kolv::store
