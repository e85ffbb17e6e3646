/*
 * Serves get, update and remove of one memory by id. Each opens an Info span tagged with the
 * memory id and holds a shared reference to the engine for the whole coroutine. update and remove
 * write through record_change with the history store, as the inference path does. get only reads
 * the stored payload.
 */
#include "change.hpp"
#include "clock.hpp"
#include "kolv/store/engine.hpp"
#include "trace_fields.hpp"

namespace kolv::store {

using telemetry::Level;

namespace {

telemetry::Span memory_span(std::string_view name, const Uuid& id) {
  // The id is attached as the memory_id field through fields_when_recording.
  return telemetry::Span(Level::Info, kEngineTarget, name, fields_when_recording([&] {
                           return telemetry::Fields{{"memory_id", id.to_string()}};
                         }));
}

KolvError unknown_memory(const Uuid& id) {
  return KolvError::not_found("memory " + id.to_string());
}

}  // namespace

Task<MemoryItem> MemoryEngine::get(Uuid memory_id) {
  // self keeps the engine alive while the coroutine is suspended.
  auto self = shared_from_this();
  const auto span = memory_span("get", memory_id);
  auto stored = co_await vector_index_->get(memory_id);
  if (!stored) co_return fail(std::move(stored.error()));
  // An id with no entry is a not_found error here, unlike in remove.
  if (!*stored) co_return fail(unknown_memory(memory_id));
  // No score is given, since the item comes from a direct lookup, not a search.
  co_return payload_to_memory_item(memory_id, (*stored)->payload, std::nullopt);
}

Task<void> MemoryEngine::update(Uuid memory_id, std::string new_text) {
  auto self = shared_from_this();
  const auto span = memory_span("update", memory_id);
  auto stored = co_await vector_index_->get(memory_id);
  if (!stored) co_return fail(std::move(stored.error()));
  if (!*stored) co_return fail(unknown_memory(memory_id));
  const OptText old_value = stored_text((*stored)->payload);
  auto vector = co_await embed_text(new_text);
  if (!vector) co_return fail(std::move(vector.error()));
  // Only text and updated_at change; ids, metadata and created_at stay as stored.
  auto payload = with_new_text(std::move((*stored)->payload), new_text, chrono_now());
  MemoryActionResult change{memory_id, MemoryAction::Update, old_value, new_text};
  auto write = vector_index_->update(memory_id, *vector, std::move(payload));
  auto updated = co_await record_change(*history_store_, std::move(write), std::move(change));
  if (!updated) co_return fail(std::move(updated.error()));
  co_return Result<void>{};
}

Task<void> MemoryEngine::remove(Uuid memory_id) {
  auto self = shared_from_this();
  const auto span = memory_span("delete", memory_id);
  auto stored = co_await vector_index_->get(memory_id);
  if (!stored) co_return fail(std::move(stored.error()));
  // Deleting an unknown id is no error; its DELETE event then has no old value.
  const OptText old_value = *stored ? stored_text((*stored)->payload) : std::nullopt;
  MemoryActionResult change{memory_id, MemoryAction::Delete, old_value, std::nullopt};
  auto write = vector_index_->remove(memory_id);
  auto removed = co_await record_change(*history_store_, std::move(write), std::move(change));
  if (!removed) co_return fail(std::move(removed.error()));
  co_return Result<void>{};
}

}  // namespace kolv::store
