/*
 * Scope-wide operations of the engine: listing and deleting every memory that matches a user,
 * agent and run id, reading one memory's change history, and resetting every store. Each method
 * holds a shared pointer to the engine for the whole coroutine and opens an Info span under the
 * engine target. It then calls the vector index, the history store and, when one is configured,
 * the graph memory one after another. The first failing step ends the call with that error, so
 * stores visited before it keep whatever that step already changed.
 */
#include "kolv/store/engine.hpp"
#include "trace_fields.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {

// Fields are built only while telemetry records; each id goes through optional_id_field whether it
// is present or not.
telemetry::Span scope_span(std::string_view name, const OptText& user_id, const OptText& agent_id,
                           const OptText& run_id) {
  return telemetry::Span(Level::Info, kEngineTarget, name, fields_when_recording([&] {
                           return telemetry::Fields{optional_id_field("user_id", user_id),
                                                    optional_id_field("agent_id", agent_id),
                                                    optional_id_field("run_id", run_id)};
                         }));
}

}  // namespace

Task<std::vector<MemoryItem>> MemoryEngine::get_all(OptText user_id, OptText agent_id,
                                                    OptText run_id, std::optional<Json> filters) {
  // Holding self keeps the engine alive while the coroutine is suspended in the awaits below.
  auto self = shared_from_this();
  const auto span = scope_span("get_all", user_id, agent_id, run_id);
  // The span has already read the ids, because fields_when_recording calls its builder at once, so
  // moving them into the filter here is fine.
  const MemoryFilter filter{std::move(user_id), std::move(agent_id), std::move(run_id),
                            std::move(filters)};
  auto listed = co_await vector_index_->list(&filter, std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  std::vector<MemoryItem> items;
  items.reserve(listed->size());
  for (const auto& entry : *listed) {
    // A listing has no relevance score, so items carry none.
    items.push_back(payload_to_memory_item(entry.id, entry.payload, std::nullopt));
  }
  co_return items;
}

Task<void> MemoryEngine::delete_all(OptText user_id, OptText agent_id, OptText run_id) {
  auto self = shared_from_this();
  const auto span = scope_span("delete_all", user_id, agent_id, run_id);
  const MemoryFilter filter{std::move(user_id), std::move(agent_id), std::move(run_id),
                            std::nullopt};
  auto listed = co_await vector_index_->list(&filter, std::nullopt);
  if (!listed) co_return fail(std::move(listed.error()));
  for (const auto& entry : *listed) {
    // Entries are removed one by one; a failure stops the loop, leaves earlier entries removed and
    // never reaches the graph.
    if (auto r = co_await vector_index_->remove(entry.id); !r) co_return fail(std::move(r.error()));
  }
  if (graph_memory_) {
    // The graph gets the same filter, which carries no metadata filters.
    if (auto r = co_await graph_memory_->delete_all(filter); !r)
      co_return fail(std::move(r.error()));
  }
  co_return Result<void>{};
}

Task<std::vector<MemoryEvent>> MemoryEngine::history(Uuid memory_id) {
  auto self = shared_from_this();
  const telemetry::Span span(Level::Info, kEngineTarget, "history", fields_when_recording([&] {
                               return telemetry::Fields{{"memory_id", memory_id.to_string()}};
                             }));
  // A history store error is returned unchanged.
  co_return co_await history_store_->get_history(memory_id);
}

Task<void> MemoryEngine::reset() {
  auto self = shared_from_this();
  const telemetry::Span span(Level::Info, kEngineTarget, "reset");
  // Stores are reset in a fixed order: vector index, history, graph; a failure leaves the later
  // ones untouched and suppresses the closing event.
  if (auto r = co_await vector_index_->reset(); !r) co_return fail(std::move(r.error()));
  if (auto r = co_await history_store_->reset(); !r) co_return fail(std::move(r.error()));
  if (graph_memory_) {
    if (auto r = co_await graph_memory_->reset(); !r) co_return fail(std::move(r.error()));
  }
  telemetry::event(span.id(), Level::Info, kEngineTarget, "MemoryEngine reset");
  co_return Result<void>{};
}

}  // namespace kolv::store
