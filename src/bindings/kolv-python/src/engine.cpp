/*
 * Defines the blocking PyMemoryEngine class. __new__ reads the config, starts a runtime for the
 * object, builds the engine on it and boxes both in an EngineHandle. Each method is generated from
 * the shared operation list: it reads its arguments, refuses an engine inherited across a fork,
 * waits for the operation with block_on and converts the Result. Every entry point runs inside
 * guarded.
 */
#include "engine.hpp"

#include <memory>
#include <type_traits>

#include "args.hpp"
#include "box.hpp"
#include "handle.hpp"
#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "operations.hpp"
#include "panic.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

constexpr const char* kOwner = "PyMemoryEngine";

// An error Result is raised as RuntimeError and nullptr is returned; a void success gives None;
// any other value goes through its to_python overload.
template <class T>
PyObject* finish(Result<T> result) {
  if (!result) return raise_kolv_error(result.error());
  if constexpr (std::is_void_v<T>) {
    Py_RETURN_NONE;
  } else {
    return to_python(std::move(*result));
  }
}

// Each method blocks the calling thread, which keeps the interpreter lock, until its
// operation has finished on the object's runtime. The engine and runtime are held for the
// length of the call.
struct Blocking {
  template <class Op>
  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      typename Op::Args a;
      if (!Op::read(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
      // A copy, not a reference into the object: its shared pointers are what hold the engine and
      // runtime while block_on waits.
      EngineHandle handle = unbox<EngineHandle>(self);
      if (!usable_here(handle)) return nullptr;
      return finish(runtime::block_on(*handle.runtime, Op::call(handle.engine, std::move(a))));
    });
  }

  template <class Op>
  static PyObject* noargs(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      EngineHandle handle = unbox<EngineHandle>(self);
      if (!usable_here(handle)) return nullptr;
      return finish(runtime::block_on(*handle.runtime, Op::call(handle.engine)));
    });
  }
};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    config::MemoryEngineConfig config;
    if (!read_config(kOwner, "__new__", CallArgs::tuple_dict(args, kwargs), config)) return nullptr;
    // Each object starts a runtime of its own, and only after the config has been read, so a
    // rejected config starts no threads.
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

constexpr const char kDoc[] =
    "PyMemoryEngine(config_json=None)\n--\n\n"
    "Python wrapper around the core MemoryEngine.";

}  // namespace

// Built once and cached; a failed build leaves the cache null, so the next call tries again.
PyObject* engine_type() {
  static PyObject* type = nullptr;
  if (type != nullptr) return type;
  static auto methods = ops::method_table<Blocking>();
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_new, slot_fn(&engine_new)},
      {Py_tp_dealloc, slot_fn(&dealloc_engine)},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  PyType_Spec type_spec{"builtins.PyMemoryEngine", static_cast<int>(sizeof(Box<EngineHandle>)), 0,
                        Py_TPFLAGS_DEFAULT, slots};
  type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace kolv::python
