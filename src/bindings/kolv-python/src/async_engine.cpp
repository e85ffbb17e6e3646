#include "async_engine.hpp"

#include <memory>

#include "args.hpp"
#include "box.hpp"
#include "bridge.hpp"
#include "kolv/store/engine.hpp"
#include "panic.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

constexpr const char* kOwner = "PyAsyncMemoryEngine";

using EnginePtr = std::shared_ptr<store::MemoryEngine>;

struct AsyncHandle {
  EnginePtr engine;
};

// Each operation is a coroutine that owns its engine handle and its arguments, so neither
// the Python object nor the caller's values need to outlive the call.
asio::awaitable<Result<EnginePtr>> run_create(config::MemoryEngineConfig config) {
  co_return co_await store::MemoryEngine::create(std::move(config));
}

asio::awaitable<Result<AddResult>> run_add(EnginePtr engine, AddArgs a) {
  co_return co_await engine->add(std::move(a.messages), std::move(a.user_id), std::move(a.agent_id),
                                 std::move(a.run_id), std::move(a.metadata), a.infer);
}

asio::awaitable<Result<SearchResult>> run_search(EnginePtr engine, SearchArgs a) {
  co_return co_await engine->search(std::move(a.query), std::move(a.user_id), std::move(a.agent_id),
                                    std::move(a.run_id), a.limit, std::move(a.filters), a.rerank);
}

asio::awaitable<Result<MemoryItem>> run_get(EnginePtr engine, Uuid id) {
  co_return co_await engine->get(id);
}

asio::awaitable<Result<std::vector<MemoryItem>>> run_get_all(EnginePtr engine, ScopeArgs a) {
  co_return co_await engine->get_all(std::move(a.user_id), std::move(a.agent_id),
                                     std::move(a.run_id), std::move(a.filters));
}

asio::awaitable<Result<void>> run_update(EnginePtr engine, UpdateArgs a) {
  co_return co_await engine->update(a.memory_id, std::move(a.new_text));
}

asio::awaitable<Result<void>> run_remove(EnginePtr engine, Uuid id) {
  co_return co_await engine->remove(id);
}

asio::awaitable<Result<void>> run_delete_all(EnginePtr engine, ScopeArgs a) {
  co_return co_await engine->delete_all(std::move(a.user_id), std::move(a.agent_id),
                                        std::move(a.run_id));
}

asio::awaitable<Result<std::vector<MemoryEvent>>> run_history(EnginePtr engine, Uuid id) {
  co_return co_await engine->history(id);
}

asio::awaitable<Result<void>> run_reset(EnginePtr engine) {
  co_return co_await engine->reset();
}

EnginePtr engine_of(PyObject* self) {
  return unbox<AsyncHandle>(self).engine;
}

// The engine list conversions as plain functions the bridge can carry.
constexpr auto kToPython = [](auto value) { return to_python(std::move(value)); };
constexpr auto kNone = nullptr;

PyObject* wrap_engine(EnginePtr engine) {
  PyObject* type = async_engine_type();
  if (type == nullptr) return nullptr;
  return make_box(type, AsyncHandle{std::move(engine)});
}

PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    config::MemoryEngineConfig config;
    if (!read_config(kOwner, "create", CallArgs::vector(args, nargs, kwnames), config))
      return nullptr;
    return bridge::spawn<EnginePtr>(run_create(std::move(config)), &wrap_engine);
  });
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    AddArgs a;
    if (!read_add(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return bridge::spawn<AddResult>(run_add(engine_of(self), std::move(a)), kToPython);
  });
}

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    SearchArgs a;
    if (!read_search(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return bridge::spawn<SearchResult>(run_search(engine_of(self), std::move(a)), kToPython);
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "get", CallArgs::vector(args, nargs, kwnames), id)) return nullptr;
    return bridge::spawn<MemoryItem>(run_get(engine_of(self), id), kToPython);
  });
}

PyObject* get_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ScopeArgs a;
    if (!read_get_all(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return bridge::spawn<std::vector<MemoryItem>>(run_get_all(engine_of(self), std::move(a)),
                                                  kToPython);
  });
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    UpdateArgs a;
    if (!read_update(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return bridge::spawn<void>(run_update(engine_of(self), std::move(a)), kNone);
  });
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "delete", CallArgs::vector(args, nargs, kwnames), id))
      return nullptr;
    return bridge::spawn<void>(run_remove(engine_of(self), id), kNone);
  });
}

PyObject* delete_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ScopeArgs a;
    if (!read_delete_all(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return bridge::spawn<void>(run_delete_all(engine_of(self), std::move(a)), kNone);
  });
}

PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "history", CallArgs::vector(args, nargs, kwnames), id))
      return nullptr;
    return bridge::spawn<std::vector<MemoryEvent>>(run_history(engine_of(self), id), kToPython);
  });
}

PyObject* reset(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return bridge::spawn<void>(run_reset(engine_of(self)), kNone);
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"create", fast_method(&create), kFast | METH_CLASS, "create($cls, config_json=None)\n--\n\n"},
    {"add", fast_method(&add), kFast, kAddDoc},
    {"search", fast_method(&search), kFast, kSearchDoc},
    {"get", fast_method(&get), kFast, kGetDoc},
    {"get_all", fast_method(&get_all), kFast, kGetAllDoc},
    {"update", fast_method(&update), kFast, kUpdateDoc},
    {"delete", fast_method(&remove), kFast, kDeleteDoc},
    {"delete_all", fast_method(&delete_all), kFast, kDeleteAllDoc},
    {"history", fast_method(&history), kFast, kHistoryDoc},
    {"reset", &reset, METH_NOARGS, kResetDoc},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kDoc[] =
    "Asynchronous Python wrapper around the core MemoryEngine.\n"
    "\n"
    "Every method returns a Python awaitable that runs on the process-wide asynchronous\n"
    "runtime managed by the asyncio bridge.\n"
    "\n"
    "Use the asynchronous class method `create` instead of `__init__`, because building\n"
    "a MemoryEngine is asynchronous.";

}  // namespace

PyObject* async_engine_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, slot_fn(&dealloc_box<AsyncHandle>)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec type_spec{"builtins.PyAsyncMemoryEngine", static_cast<int>(sizeof(Box<AsyncHandle>)),
                        0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace kolv::python
