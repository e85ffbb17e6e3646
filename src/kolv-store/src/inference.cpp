/*
 * Runs the add with inference on the vector store. The LLM extracts facts from the conversation,
 * and stored memories near each fact are gathered as candidates. The LLM then decides whether to
 * add, update, delete or keep, and the decisions are applied in the order given. decide turns the
 * candidates into a memory list and keeps the mapping back to stored ids in the DecisionPlan;
 * apply_decisions uses that mapping to resolve each id the LLM names. Each write goes to
 * record_change with the history store, and the first failing step ends the add.
 */
#include "change.hpp"
#include "clock.hpp"
#include "kolv/core/id.hpp"
#include "kolv/store/engine.hpp"
#include "messages.hpp"
#include "pipeline.hpp"
#include "prompts.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {
// Nearest stored memories asked for per fact vector; five fact vectors can bring up to 25 hits
// before deduplication.
constexpr std::size_t kCandidatesPerFact = 5;
}  // namespace

Task<std::vector<MemoryActionResult>> MemoryEngine::add_vector_with_inference(
    const std::vector<ChatMessage>& messages, const ScopeIds& ids,
    const std::optional<Json>& metadata, const MemoryFilter& filter, telemetry::SpanId span) {
  const auto prompt = fact_extraction_prompt(config_, ids.agent_id, messages);
  auto facts = co_await extract_facts(
      *llm_, fact_extraction_messages(prompt, today_date(), render_conversation(messages)), span);
  if (!facts) co_return fail(std::move(facts.error()));
  // With no facts there is no embedding, no search and no decision call, and the add reports no
  // changes.
  if (facts->empty()) co_return std::vector<MemoryActionResult>{};
  telemetry::count_event(span, kEngineTarget, "extracted facts", facts->size());

  auto candidates = co_await find_candidates(*facts, filter);
  if (!candidates) co_return fail(std::move(candidates.error()));
  auto plan = co_await decide(*facts, std::move(*candidates), span);
  if (!plan) co_return fail(std::move(plan.error()));
  co_return co_await apply_decisions(*plan, ids, metadata, span);
}

// A memory close to several facts shows up once per fact here; decide passes the candidates
// through deduplicate_memories before listing them.
Task<std::vector<dedup::Candidate>> MemoryEngine::find_candidates(const std::vector<Fact>& facts,
                                                                  const MemoryFilter& filter) {
  std::vector<std::string> fact_texts;
  fact_texts.reserve(facts.size());
  for (const auto& f : facts) fact_texts.push_back(f.text);
  auto vectors = co_await embed_texts(std::move(fact_texts));
  if (!vectors) co_return fail(std::move(vectors.error()));
  // Every vector of the reply is searched, also those beyond one per fact.
  std::vector<dedup::Candidate> candidates;
  for (const auto& v : *vectors) {
    auto hits = co_await vector_index_->search(v, kCandidatesPerFact, &filter);
    if (!hits) co_return fail(std::move(hits.error()));
    for (auto& hit : *hits) {
      // Hits whose payload has no string text are left out of the list shown to the LLM.
      if (auto text = stored_text(hit.metadata)) {
        candidates.push_back({hit.id, std::move(*text), hit.score});
      }
    }
  }
  co_return candidates;
}

Task<MemoryEngine::DecisionPlan> MemoryEngine::decide(const std::vector<Fact>& facts,
                                                      std::vector<dedup::Candidate> candidates,
                                                      telemetry::SpanId span) {
  const auto existing = dedup::deduplicate_memories(std::move(candidates));
  // The mapping later resolves the ids the LLM answers with back to stored ids.
  auto [memory_list, mapping] = dedup::build_existing_memory_dict(existing);
  auto list_text = write_memory_list(memory_list);
  if (!list_text) co_return fail(std::move(list_text.error()));
  auto facts_text = write_facts(facts);
  if (!facts_text) co_return fail(std::move(facts_text.error()));
  // A configured custom update prompt replaces only the default instructions.
  // build_update_memory_prompt still appends the memory list and the facts.
  auto decisions = co_await decide_memory_updates(
      *llm_,
      build_update_memory_prompt(config_.custom_update_memory_prompt, *list_text, *facts_text),
      span);
  if (!decisions) co_return fail(std::move(decisions.error()));
  co_return DecisionPlan{std::move(decisions->memory), std::move(mapping)};
}

Task<std::vector<MemoryActionResult>> MemoryEngine::apply_decisions(
    const DecisionPlan& plan, const ScopeIds& ids, const std::optional<Json>& metadata,
    telemetry::SpanId span) {
  // One timestamp serves the whole plan, so every memory added or updated by this add carries the
  // same time.
  const DecisionContext context{ids, metadata, chrono_now(), span};
  std::vector<MemoryActionResult> results;
  for (const auto& d : plan.decisions) {
    Result<MemoryActionResult> change;
    // ADD is handled before id resolution, because its id is never looked up.
    if (d.event == MemoryAction::Add) {
      change = co_await add_decided(d.text, context);
    } else if (const auto id = plan.mapping.resolve(d.id); !id) {
      continue;
    } else if (d.event == MemoryAction::None) {
      // NONE leaves no entry in the results and cannot fail the add.
      co_await keep_decided(*id, context);
      continue;
    } else if (d.event == MemoryAction::Update) {
      change = co_await update_decided(*id, d.text, context);
    } else {
      // Every event other than ADD, NONE and UPDATE reaches delete_decided.
      change = co_await delete_decided(*id);
    }
    // The first failed change ends the add. Changes applied before it stay, and nothing here
    // undoes them.
    if (!change) co_return fail(std::move(change.error()));
    results.push_back(std::move(*change));
  }
  co_return results;
}

Task<MemoryActionResult> MemoryEngine::add_decided(const std::string& text,
                                                   const DecisionContext& context) {
  // The id the LLM wrote is ignored: a new memory always gets a new id.
  const Uuid id = core::new_memory_id();
  auto vector = co_await embed_text(text);
  if (!vector) co_return fail(std::move(vector.error()));
  // An add has no old value.
  MemoryActionResult change{id, MemoryAction::Add, std::nullopt, text};
  // The index write is not awaited here; it goes to record_change together with the change to
  // record.
  auto write = vector_index_->insert(
      id, *vector, new_memory_payload(text, context.ids, context.timestamp, context.metadata));
  co_return co_await record_change(*history_store_, std::move(write), std::move(change));
}

// UPDATE and DELETE record the text that was stored, whatever the LLM says it was.

Task<MemoryActionResult> MemoryEngine::update_decided(Uuid id, const std::string& text,
                                                      const DecisionContext& context) {
  auto stored = co_await vector_index_->get(id);
  if (!stored) co_return fail(std::move(stored.error()));
  // Unlike DELETE, updating an id with no stored entry is a not_found error.
  if (!*stored) co_return fail(KolvError::not_found("vector entry " + id.to_string()));
  // The old text is read before the payload is moved out below.
  const OptText old_value = stored_text((*stored)->payload);
  auto vector = co_await embed_text(text);
  if (!vector) co_return fail(std::move(vector.error()));
  // The memory is edited, not replaced: its creation time, role and the ids and metadata
  // this add does not give stay.
  auto payload = updated_by_decision(std::move((*stored)->payload), text, context.ids,
                                     context.timestamp, context.metadata);
  MemoryActionResult change{id, MemoryAction::Update, old_value, text};
  auto write = vector_index_->update(id, *vector, std::move(payload));
  co_return co_await record_change(*history_store_, std::move(write), std::move(change));
}

Task<MemoryActionResult> MemoryEngine::delete_decided(Uuid id) {
  auto stored = co_await vector_index_->get(id);
  if (!stored) co_return fail(std::move(stored.error()));
  // A missing entry still gets a remove and a DELETE record, with no old value.
  const OptText old_value = *stored ? stored_text((*stored)->payload) : std::nullopt;
  MemoryActionResult change{id, MemoryAction::Delete, old_value, std::nullopt};
  auto write = vector_index_->remove(id);
  co_return co_await record_change(*history_store_, std::move(write), std::move(change));
}

// NONE keeps the memory; an add in a session moves it into that session. Nothing here fails
// the add.
asio::awaitable<void> MemoryEngine::keep_decided(Uuid id, const DecisionContext& context) {
  // Without an agent or run id there is nothing to move, and the index is not read.
  if (!context.ids.agent_id && !context.ids.run_id) co_return;
  auto stored = co_await vector_index_->get(id);
  // A failed or empty read is ignored, which keeps NONE from failing the add.
  if (!stored || !*stored) co_return;
  Json payload = std::move((*stored)->payload);
  // Only a payload whose ids actually changed is written back.
  if (!rewrite_session_ids(payload, context.ids, context.timestamp)) co_return;
  (void)co_await vector_index_->update(id, std::nullopt, std::move(payload));
  telemetry::event(context.span, Level::Debug, kEngineTarget, "updated session IDs on NONE action",
                   [&] {
                     return telemetry::Fields{{"id", id.to_string()}};
                   });
}

}  // namespace kolv::store
