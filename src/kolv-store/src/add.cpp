/*
 * Stores a conversation as memories. It either saves each non-system message verbatim or runs the
 * vector-side inference and the graph extraction together through runtime::join. The vector index
 * write and its history row always go through record_change. Graph results are attached to the
 * result when they succeed; otherwise a warning event is logged.
 */
#include "change.hpp"
#include "clock.hpp"
#include "kolv/core/id.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "messages.hpp"
#include "trace_fields.hpp"

namespace kolv::store {

using telemetry::Level;

Task<AddResult> MemoryEngine::add(std::vector<ChatMessage> messages, OptText user_id,
                                  OptText agent_id, OptText run_id, std::optional<Json> metadata,
                                  bool infer) {
  // Holds a strong reference for the whole coroutine, so the engine outlives every suspension of
  // this operation.
  auto self = shared_from_this();
  telemetry::Span span(Level::Info, kEngineTarget, "add", fields_when_recording([&] {
                         return telemetry::Fields{
                             optional_id_field("user_id", user_id),
                             optional_id_field("agent_id", agent_id),
                             optional_id_field("run_id", run_id),
                             {"infer", infer},
                             {"msg_count", static_cast<std::uint64_t>(messages.size())}};
                       }));
  const ScopeIds ids{std::move(user_id), std::move(agent_id), std::move(run_id)};
  if (infer) co_return co_await add_with_inference(messages, ids, metadata, span.id());
  co_return co_await add_raw(messages, ids, metadata, span.id());
}

Task<AddResult> MemoryEngine::add_raw(const std::vector<ChatMessage>& messages, const ScopeIds& ids,
                                      const std::optional<Json>& metadata, telemetry::SpanId span) {
  const auto kept = non_system_messages(messages);
  // With only system messages, or none at all, returns an empty result without calling the
  // embedder.
  if (kept.empty()) co_return AddResult{};

  std::vector<std::string> contents;
  contents.reserve(kept.size());
  for (const auto& m : kept) contents.push_back(m.content);
  // embed_texts guarantees at least one vector per text, so (*vectors)[i] below is in range for
  // every kept message.
  auto vectors = co_await embed_texts(contents);
  if (!vectors) co_return fail(std::move(vectors.error()));

  // One timestamp is shared by every memory this add creates.
  const std::string timestamp = chrono_now();
  AddResult result;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Uuid id = core::new_memory_id();
    auto payload = new_memory_payload(kept[i].content, ids, timestamp, metadata, kept[i].role);
    MemoryActionResult change{id, MemoryAction::Add, std::nullopt, kept[i].content};
    // The write and the change are named before the co_await, as record_change's callers must. If
    // a later message fails, the memories already written stay stored with their history rows.
    auto write = vector_index_->insert(id, (*vectors)[i], std::move(payload));
    auto added = co_await record_change(*history_store_, std::move(write), std::move(change));
    if (!added) co_return fail(std::move(added.error()));
    result.results.push_back(std::move(*added));
  }

  if (graph_memory_) {
    // Joins the message texts with newlines, for example ["a", "b"] becomes "a\nb", and sends them
    // to graph extraction once.
    std::string text;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      if (i) text += '\n';
      text += contents[i];
    }
    auto relations = co_await graph_memory_->add(text, ids.filter(), span);
    if (relations) {
      result.relations = std::move(*relations);
    } else {
      telemetry::event(span, Level::Warn, kEngineTarget, "graph extraction failed during raw add",
                       [&] {
                         return telemetry::Fields{{"error", relations.error().display()}};
                       });
    }
  }

  telemetry::event(span, Level::Info, kEngineTarget, "raw memories stored", [&] {
    return telemetry::Fields{{"count", static_cast<std::uint64_t>(result.results.size())},
                             {"infer", false}};
  });
  co_return result;
}

Task<AddResult> MemoryEngine::add_with_inference(const std::vector<ChatMessage>& messages,
                                                 const ScopeIds& ids,
                                                 const std::optional<Json>& metadata,
                                                 telemetry::SpanId span) {
  const std::string conversation = render_conversation(messages);
  const MemoryFilter filter = ids.filter();
  // join runs both branches to completion even when one of them fails, so the graph branch always
  // finishes.
  auto joined =
      co_await runtime::join(add_vector_with_inference(messages, ids, metadata, filter, span),
                             graph_branch(conversation, filter, span));
  auto& changes = std::get<0>(joined);
  auto& relations = std::get<1>(joined);
  // The vector side decides the outcome; a graph error beside it is dropped unreported.
  if (!changes) co_return fail(std::move(changes.error()));
  AddResult result;
  result.results = std::move(*changes);
  // Reached only when the vector side succeeded; a graph failure at this point leaves relations
  // empty and logs a warning.
  if (relations) {
    result.relations = std::move(*relations);
  } else {
    telemetry::event(span, Level::Warn, kEngineTarget, "graph extraction failed", [&] {
      return telemetry::Fields{{"error", relations.error().display()}};
    });
  }
  telemetry::event(span, Level::Info, kEngineTarget, "memory operations completed", [&] {
    return telemetry::Fields{{"count", static_cast<std::uint64_t>(result.results.size())},
                             {"relations", static_cast<std::uint64_t>(result.relations.size())}};
  });
  co_return result;
}

}  // namespace kolv::store
