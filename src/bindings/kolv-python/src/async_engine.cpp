#include "async_engine.hpp"

#include <memory>

#include "args.hpp"
#include "box.hpp"
#include "bridge.hpp"
#include "handle.hpp"
#include "kolv/store/engine.hpp"
#include "operations.hpp"
#include "panic.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

constexpr const char* kOwner = "PyAsyncMemoryEngine";

using ops::EnginePtr;

// Owns its configuration, so the caller's value need not outlive the call.
asio::awaitable<Result<EnginePtr>> run_create(config::MemoryEngineConfig config) {
  co_return co_await store::MemoryEngine::create(std::move(config));
}

// The engine of `self`, or nullptr with RuntimeError set when it cannot run in this process.
EnginePtr engine_of(PyObject* self) {
  const auto& handle = unbox<EngineHandle>(self);
  return usable_here(handle) ? handle.engine : nullptr;
}

// The engine values' conversion as a plain function the bridge can carry (unused for
// operations without a value).
constexpr auto kToPython = [](auto value) { return to_python(std::move(value)); };

PyObject* wrap_engine(EnginePtr engine) {
  PyObject* type = async_engine_type();
  if (type == nullptr) return nullptr;
  return make_box(type, EngineHandle{bridge::shared_runtime(), std::move(engine)});
}

PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    config::MemoryEngineConfig config;
    if (!read_config(kOwner, "create", CallArgs::vector(args, nargs, kwnames), config))
      return nullptr;
    return bridge::spawn<EnginePtr>(run_create(std::move(config)), &wrap_engine);
  });
}

// Each method spawns its operation on the process-wide runtime and returns the asyncio
// future the operation completes.
struct Awaitable {
  template <class Op>
  static PyObject* fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      typename Op::Args a;
      if (!Op::read(kOwner, CallArgs::vector(args, nargs, kwnames), a)) return nullptr;
      EnginePtr engine = engine_of(self);
      if (!engine) return nullptr;
      return bridge::spawn(Op::call(std::move(engine), std::move(a)), kToPython);
    });
  }

  template <class Op>
  static PyObject* noargs(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
      EnginePtr engine = engine_of(self);
      if (!engine) return nullptr;
      return bridge::spawn(Op::call(std::move(engine)), kToPython);
    });
  }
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
  static auto methods = ops::method_table<Awaitable>(std::array{
      PyMethodDef{"create", fast_method(&create), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                  "create($cls, config_json=None)\n--\n\n"},
  });
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(kDoc)},
      {Py_tp_dealloc, slot_fn(&dealloc_engine)},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  PyType_Spec type_spec{"builtins.PyAsyncMemoryEngine", static_cast<int>(sizeof(Box<EngineHandle>)),
                        0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  type = PyType_FromSpec(&type_spec);
  return type;
}

}  // namespace kolv::python
