// The _kolv module: multi-phase initialisation whose one execution step registers the
// classes and the exit hook; nothing else starts at import (no thread, runtime, file or
// connection).
//
// The module serves the main interpreter only. Its type objects and the asyncio bridge's
// state are process-wide (the awaitable class completes its futures from one runtime, and the
// limited API offers no way from a type or a method back to a module's state), and the bridge
// hands outcomes to Python from a thread of its own, which cannot be kept sound against a
// sub-interpreter that is run, destroyed or exits meanwhile. So a sub-interpreter's import is
// refused with ImportError: by the interpreter itself from 3.12 on (the module declares that
// it does not support several interpreters), by the execution step before.
#include <cstdint>
#include <cstdio>

#include "async_engine.hpp"
#include "bridge.hpp"
#include "engine.hpp"
#include "finalizing.hpp"
#include "panic.hpp"
#include "py.hpp"
#include "pyref.hpp"
#include "telemetry.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

constexpr const char* kSubinterpreterRefused =
    "_kolv cannot be imported in a sub-interpreter: it supports the main interpreter only";

// Appends `name` to the module's __all__ (made on first use), then sets the attribute.
bool register_name(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return false;
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return false;
  }
  PyRef text(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) return false;
  return PyObject_SetAttrString(module, name, value) == 0;
}

// Registers a function object made for the module; the module keeps the only reference.
bool register_function(PyObject* module, const char* name, PyObject* (*make)(PyObject*)) {
  PyRef function(make(module));
  return register_name(module, name, function.get());
}

constexpr std::int64_t kMainInterpreter = 0;

int exec_module(PyObject* module) {
  return guarded<int>(-1, [module] {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the object is not an instance of 'module'");
      return -1;
    }
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != kMainInterpreter) {
      PyErr_SetString(PyExc_ImportError, kSubinterpreterRefused);
      return -1;
    }
    // Made now, not when first needed: that may be at exit, when nothing may be made any
    // more. The probe is looked up now for the same reason.
    static_cast<void>(interpreter_finalizing());
    const bool ok = panic_type() != nullptr && bridge::watch_exit() &&
                    register_name(module, "PyMemoryEngine", engine_type()) &&
                    register_name(module, "PyAsyncMemoryEngine", async_engine_type()) &&
                    register_name(module, "PyMemoryItem", memory_item_type()) &&
                    register_name(module, "PyMemoryActionResult", memory_action_result_type()) &&
                    register_name(module, "PyGraphRelation", graph_relation_type()) &&
                    register_name(module, "PyAddResult", add_result_type()) &&
                    register_name(module, "PySearchResult", search_result_type()) &&
                    register_name(module, "PyMemoryEvent", memory_event_type()) &&
                    register_function(module, "init_telemetry", &make_init_telemetry) &&
                    register_function(module, "shutdown_telemetry", &make_shutdown_telemetry);
    return ok ? 0 : -1;
  });
}

// The slot that declares support for several interpreters came with 3.12, after the limited
// API version this module is built for, and an older interpreter refuses any slot it does not
// know: it is added at run time, on 3.12 and later only.
constexpr int kMultipleInterpretersSlot = 3;  // Py_mod_multiple_interpreters
void* const kNotSupported = nullptr;          // Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
    {0, nullptr},
};

// The running interpreter's version as major * 100 + minor, from its version text.
int running_version() {
  int major = 0;
  int minor = 0;
  if (std::sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) return 0;
  return major * 100 + minor;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kolv", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kolv::python

PyMODINIT_FUNC PyInit__kolv(void) {
  using namespace kolv::python;
  if (running_version() >= 312) module_slots[1] = {kMultipleInterpretersSlot, kNotSupported};
  return PyModuleDef_Init(&module_def);
}
