#include "engine.hpp"

#include <memory>

#include "args.hpp"
#include "box.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "panic.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

constexpr const char* kOwner = "PyMemoryEngine";

// Declared so that destruction lets go of the engine before the runtime.
struct EngineHandle {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<store::MemoryEngine> engine;
};

// The engine goes first, while its runtime still runs; then the runtime's threads end.
void dealloc_engine(PyObject* self) {
  auto& handle = unbox<EngineHandle>(self);
  handle.engine.reset();
  handle.runtime.reset();
  dealloc_box<EngineHandle>(self);
}

template <class T>
PyObject* finish(Result<T> result) {
  if (!result) return raise_kolv_error(result.error());
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    return to_python(std::move(*result));
  }
}

// Blocks the calling thread, which keeps the interpreter lock, until `task` has finished on
// the object's runtime. The engine and runtime are held for the length of the call.
template <class T, class MakeTask>
PyObject* run(PyObject* self, MakeTask make_task) {
  EngineHandle handle = unbox<EngineHandle>(self);
  return finish<T>(runtime::block_on(*handle.runtime, make_task(*handle.engine)));
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    config::MemoryEngineConfig config;
    if (!read_config(kOwner, "__new__", CallArgs::tuple_dict(args, kwargs), config)) return nullptr;
    auto started = runtime::Runtime::start();
    if (!started) {
      PyErr_Format(PyExc_RuntimeError, "Failed to build the asynchronous runtime: %s",
                   started.error().c_str());
      return nullptr;
    }
    std::shared_ptr<runtime::Runtime> rt = std::move(*started);
    auto built = runtime::block_on(*rt, store::MemoryEngine::create(std::move(config)));
    if (!built) {
      raise_kolv_error(built.error());
      rt.reset();  // its worker threads end before the caller sees the error
      return nullptr;
    }
    // On an allocation failure the handle is dropped inside make_box, engine first.
    return make_box(reinterpret_cast<PyObject*>(type),
                    EngineHandle{std::move(rt), std::move(*built)});
  });
}

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    AddArgs a;
    if (!read_add(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return run<AddResult>(self, [&](store::MemoryEngine& engine) {
      return engine.add(std::move(a.messages), std::move(a.user_id), std::move(a.agent_id),
                        std::move(a.run_id), std::move(a.metadata), a.infer);
    });
  });
}

PyObject* search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    SearchArgs a;
    if (!read_search(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return run<SearchResult>(self, [&](store::MemoryEngine& engine) {
      return engine.search(std::move(a.query), std::move(a.user_id), std::move(a.agent_id),
                           std::move(a.run_id), a.limit, std::move(a.filters), a.rerank);
    });
  });
}

PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "get", CallArgs::vector(args, nargs, kwnames), id)) return nullptr;
    return run<MemoryItem>(self, [&](store::MemoryEngine& engine) { return engine.get(id); });
  });
}

PyObject* get_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ScopeArgs a;
    if (!read_get_all(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return run<std::vector<MemoryItem>>(self, [&](store::MemoryEngine& engine) {
      return engine.get_all(std::move(a.user_id), std::move(a.agent_id), std::move(a.run_id),
                            std::move(a.filters));
    });
  });
}

PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    UpdateArgs a;
    if (!read_update(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return run<void>(self, [&](store::MemoryEngine& engine) {
      return engine.update(a.memory_id, std::move(a.new_text));
    });
  });
}

PyObject* remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "delete", CallArgs::vector(args, nargs, kwnames), id))
      return nullptr;
    return run<void>(self, [&](store::MemoryEngine& engine) { return engine.remove(id); });
  });
}

PyObject* delete_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    ScopeArgs a;
    if (!read_delete_all(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
    return run<void>(self, [&](store::MemoryEngine& engine) {
      return engine.delete_all(std::move(a.user_id), std::move(a.agent_id), std::move(a.run_id));
    });
  });
}

PyObject* history(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Uuid id;
    if (!read_memory_id(kOwner, "history", CallArgs::vector(args, nargs, kwnames), id))
      return nullptr;
    return run<std::vector<MemoryEvent>>(
        self, [&](store::MemoryEngine& engine) { return engine.history(id); });
  });
}

PyObject* reset(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    return run<void>(self, [](store::MemoryEngine& engine) { return engine.reset(); });
  });
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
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
    "PyMemoryEngine(config_json=None)\n--\n\n"
    "Python wrapper around the core MemoryEngine.";

}  // namespace

PyObject* engine_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_fn(&engine_new)},
      {Py_tp_dealloc, slot_fn(&dealloc_engine)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  PyType_Spec type_spec{"builtins.PyMemoryEngine", static_cast<int>(sizeof(Box<EngineHandle>)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
  type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace kolv::python
