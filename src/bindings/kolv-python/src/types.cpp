/*
 * Converts engine results into instances of six read-only Python classes. Each record is first
 * copied into a value struct that already holds its Python-facing text (ids as strings, metadata
 * as JSON text, actions as their text), and that struct is boxed in the instance. Each attribute
 * read builds a new Python object from one field, so a list attribute yields new instances every
 * time. Engine errors are raised as RuntimeError with the error's display text, and all text is
 * decoded as UTF-8 with bad bytes replaced.
 */
#include "types.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "box.hpp"
#include "kolv/core/json.hpp"
#include "panic.hpp"

namespace kolv::python {

namespace {

using OptText = std::optional<std::string>;

// Detached copies of the engine records, already in their Python-facing text forms.
struct ItemValue {
  std::string id;
  std::string text;
  OptText user_id;
  OptText agent_id;
  OptText run_id;
  // Held as the JSON text core::write_json produces, so Python sees a string, not a dict.
  std::string metadata;
  std::string created_at;
  std::string updated_at;
  // Present only when the engine's item has a score, widened to double; None in Python otherwise.
  std::optional<double> score;
};

struct ActionValue {
  std::string id;
  std::string action;
  OptText old_value;
  OptText new_value;
};

struct AddValue {
  std::vector<ActionValue> results;
  // Kept as the engine's GraphRelation records; each one is boxed as a PyGraphRelation when the
  // list is read.
  std::vector<GraphRelation> relations;
};

struct SearchValue {
  std::vector<ItemValue> memories;
  std::vector<GraphRelation> relations;
};

struct EventValue {
  std::string id;
  std::string memory_id;
  OptText old_value;
  OptText new_value;
  std::string action;
  std::string created_at;
};

// Takes the item by value so its strings are moved, not copied; the id is rendered with to_string.
ItemValue item_value(MemoryItem item) {
  std::optional<double> score;
  if (item.score) score = static_cast<double>(*item.score);
  return ItemValue{
      item.id.to_string(),        std::move(item.text),       std::move(item.user_id),
      std::move(item.agent_id),   std::move(item.run_id),     core::write_json(item.metadata),
      std::move(item.created_at), std::move(item.updated_at), score};
}

// The action value becomes its text through core::action_text, copied into an owned string.
ActionValue action_value(MemoryActionResult result) {
  return ActionValue{result.id.to_string(), std::string(core::action_text(result.action)),
                     std::move(result.old_value), std::move(result.new_value)};
}

// --- Python values of the held fields -------------------------------------------------

PyObject* field_to_python(const std::string& text) {
  return text_to_python(text);
}

// Absent text gives None; present text is decoded like any other field.
PyObject* field_to_python(const OptText& text) {
  if (!text) Py_RETURN_NONE;
  return text_to_python(*text);
}

PyObject* field_to_python(const std::optional<double>& number) {
  if (!number) Py_RETURN_NONE;
  return PyFloat_FromDouble(*number);
}

// A null type means its class could not be built; nullptr passes on with that error.
template <class T>
PyObject* instance_of(PyObject* type, const T& value) {
  if (type == nullptr) return nullptr;
  return make_box(type, value);
}

PyObject* instance(const ItemValue& value) {
  return instance_of(memory_item_type(), value);
}
PyObject* instance(const ActionValue& value) {
  return instance_of(memory_action_result_type(), value);
}
PyObject* instance(const GraphRelation& value) {
  return instance_of(graph_relation_type(), value);
}

// A new list of new instances: callers may change it without touching the result object.
template <class T>
PyObject* field_to_python(const std::vector<T>& values) {
  // If a failure comes part way, the list is dropped. PyList_SetItem stole each instance already
  // placed, so they go with the list, and the unfilled slots are still null, which a list's
  // deallocation skips.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* element = instance(values[i]);
    if (element == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), element);
  }
  return list;
}

// Member is a pointer to member, so one template serves every field; each read makes a new Python
// object.
template <class T, auto Member>
PyObject* get_field(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [self] { return field_to_python(unbox<T>(self).*Member); });
}

template <class T, std::string (*Render)(const T&)>
PyObject* repr_slot(PyObject* self) {
  return guarded<PyObject*>(nullptr, [self] { return text_to_python(Render(unbox<T>(self))); });
}

std::string render_item(const ItemValue& v) {
  return fmt::format("MemoryItem(id='{}', text='{}')", v.id, v.text);
}
std::string render_action(const ActionValue& v) {
  return fmt::format("MemoryActionResult(id='{}', action='{}')", v.id, v.action);
}
std::string render_relation(const GraphRelation& v) {
  // Unlike the other forms, this one uses no quotes: source a, relationship knows and destination
  // b give GraphRelation(a -[knows]-> b).
  return fmt::format("GraphRelation({} -[{}]-> {})", v.source, v.relationship, v.destination);
}
std::string render_add(const AddValue& v) {
  // Shows counts, not contents: 2 actions and no relations give AddResult(count=2, relations=0).
  return fmt::format("AddResult(count={}, relations={})", v.results.size(), v.relations.size());
}
std::string render_search(const SearchValue& v) {
  return fmt::format("SearchResult(count={}, relations={})", v.memories.size(), v.relations.size());
}
std::string render_event(const EventValue& v) {
  return fmt::format("MemoryEvent(id='{}', action='{}')", v.id, v.action);
}

// No setter, so assigning the attribute from Python raises AttributeError.
template <class T, auto Member>
constexpr PyGetSetDef field(const char* name) {
  return PyGetSetDef{name, &get_field<T, Member>, nullptr, nullptr, nullptr};
}

// The all-null entry that ends each getset table.
constexpr PyGetSetDef kEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

PyGetSetDef item_fields[] = {
    field<ItemValue, &ItemValue::id>("id"),
    field<ItemValue, &ItemValue::text>("text"),
    field<ItemValue, &ItemValue::user_id>("user_id"),
    field<ItemValue, &ItemValue::agent_id>("agent_id"),
    field<ItemValue, &ItemValue::run_id>("run_id"),
    field<ItemValue, &ItemValue::metadata>("metadata"),
    field<ItemValue, &ItemValue::created_at>("created_at"),
    field<ItemValue, &ItemValue::updated_at>("updated_at"),
    field<ItemValue, &ItemValue::score>("score"),
    kEnd,
};

PyGetSetDef action_fields[] = {
    field<ActionValue, &ActionValue::id>("id"),
    field<ActionValue, &ActionValue::action>("action"),
    field<ActionValue, &ActionValue::old_value>("old_value"),
    field<ActionValue, &ActionValue::new_value>("new_value"),
    kEnd,
};

PyGetSetDef relation_fields[] = {
    field<GraphRelation, &GraphRelation::source>("source"),
    field<GraphRelation, &GraphRelation::relationship>("relationship"),
    field<GraphRelation, &GraphRelation::destination>("destination"),
    kEnd,
};

PyGetSetDef add_fields[] = {
    field<AddValue, &AddValue::results>("results"),
    field<AddValue, &AddValue::relations>("relations"),
    kEnd,
};

PyGetSetDef search_fields[] = {
    field<SearchValue, &SearchValue::memories>("memories"),
    field<SearchValue, &SearchValue::relations>("relations"),
    kEnd,
};

PyGetSetDef event_fields[] = {
    field<EventValue, &EventValue::id>("id"),
    field<EventValue, &EventValue::memory_id>("memory_id"),
    field<EventValue, &EventValue::old_value>("old_value"),
    field<EventValue, &EventValue::new_value>("new_value"),
    field<EventValue, &EventValue::action>("action"),
    field<EventValue, &EventValue::created_at>("created_at"),
    kEnd,
};

// Builds the class once per process: no docstring, no constructor, not a base type.
template <class T, std::string (*Render)(const T&)>
PyObject* result_type(PyObject*& cache, const char* name, PyGetSetDef* fields) {
  // A failed build leaves the cache null, so the next call tries again.
  if (cache != nullptr) return cache;
  PyType_Slot slots[] = {
      {Py_tp_dealloc, slot_fn(&dealloc_box<T>)},
      {Py_tp_repr, slot_fn(&repr_slot<T, Render>)},
      {Py_tp_getset, fields},
      {0, nullptr},
  };
  // DISALLOW_INSTANTIATION keeps Python code from calling the class; instances are made by
  // make_box in this file's converters.
  PyType_Spec type_spec{name, static_cast<int>(sizeof(Box<T>)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  cache = PyType_FromSpec(&type_spec);
  return cache;
}

}  // namespace

// Each getter has its own static cache, which result_type fills by reference.
PyObject* memory_item_type() {
  static PyObject* type = nullptr;
  return result_type<ItemValue, render_item>(type, "builtins.PyMemoryItem", item_fields);
}

PyObject* memory_action_result_type() {
  static PyObject* type = nullptr;
  return result_type<ActionValue, render_action>(type, "builtins.PyMemoryActionResult",
                                                 action_fields);
}

PyObject* graph_relation_type() {
  static PyObject* type = nullptr;
  return result_type<GraphRelation, render_relation>(type, "builtins.PyGraphRelation",
                                                     relation_fields);
}

PyObject* add_result_type() {
  static PyObject* type = nullptr;
  return result_type<AddValue, render_add>(type, "builtins.PyAddResult", add_fields);
}

PyObject* search_result_type() {
  static PyObject* type = nullptr;
  return result_type<SearchValue, render_search>(type, "builtins.PySearchResult", search_fields);
}

PyObject* memory_event_type() {
  static PyObject* type = nullptr;
  return result_type<EventValue, render_event>(type, "builtins.PyMemoryEvent", event_fields);
}

PyObject* to_python(MemoryItem item) {
  PyObject* type = memory_item_type();
  if (type == nullptr) return nullptr;
  return make_box(type, item_value(std::move(item)));
}

PyObject* to_python(MemoryEvent event) {
  PyObject* type = memory_event_type();
  if (type == nullptr) return nullptr;
  return make_box(
      type, EventValue{event.id.to_string(), event.memory_id.to_string(),
                       std::move(event.old_value), std::move(event.new_value),
                       std::string(core::action_text(event.action)), std::move(event.created_at)});
}

PyObject* to_python(AddResult result) {
  PyObject* type = add_result_type();
  // The nested classes are built first, so failing to build one fails the conversion at once
  // instead of on a later read of results or relations.
  if (type == nullptr || memory_action_result_type() == nullptr || graph_relation_type() == nullptr)
    return nullptr;
  AddValue value;
  value.results.reserve(result.results.size());
  for (auto& r : result.results) value.results.push_back(action_value(std::move(r)));
  // Relations move over unchanged; only the action results are converted to ActionValue.
  value.relations = std::move(result.relations);
  return make_box(type, std::move(value));
}

PyObject* to_python(SearchResult result) {
  PyObject* type = search_result_type();
  if (type == nullptr || memory_item_type() == nullptr || graph_relation_type() == nullptr)
    return nullptr;
  SearchValue value;
  value.memories.reserve(result.memories.size());
  // Each found item becomes an ItemValue, keeping its score.
  for (auto& m : result.memories) value.memories.push_back(item_value(std::move(m)));
  value.relations = std::move(result.relations);
  return make_box(type, std::move(value));
}

namespace {

// Like the vector field_to_python, but each record is moved out and converted by its own to_python
// overload.
template <class T>
PyObject* list_to_python(std::vector<T> records) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(records.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* element = to_python(std::move(records[i]));
    if (element == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), element);
  }
  return list;
}

}  // namespace

PyObject* to_python(std::vector<MemoryItem> items) {
  return list_to_python(std::move(items));
}

PyObject* to_python(std::vector<MemoryEvent> events) {
  return list_to_python(std::move(events));
}

// Builds, without raising it, a RuntimeError instance whose one argument is the error's display
// text; nullptr if decoding or the call fails.
PyObject* to_py_err(const KolvError& error) {
  PyObject* message = text_to_python(error.display());
  if (message == nullptr) return nullptr;
  PyObject* exception = PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message, nullptr);
  Py_DECREF(message);
  return exception;
}

PyObject* raise_kolv_error(const KolvError& error) {
  PyObject* exception = to_py_err(error);
  if (exception != nullptr) {
    // The instance becomes the current exception; PyErr_SetObject keeps its own reference, so the
    // local one is dropped.
    PyErr_SetObject(PyExc_RuntimeError, exception);
    Py_DECREF(exception);
  }
  // Always nullptr, so callers can return the result directly; if building the exception failed,
  // that failure's error is the one left set.
  return nullptr;
}

PyObject* text_to_python(std::string_view text) {
  // Invalid UTF-8 does not fail: the replace handler puts U+FFFD in place of each bad sequence.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace kolv::python
