// The _kolv module: multi-phase initialisation whose one execution step registers the
// classes and the interpreter's exit hook; nothing else starts at import (no thread, runtime,
// file or connection).
//
// The type objects are process-wide: each class is made once, on the first execution of this
// module, and every interpreter that imports it, sub-interpreters included, gets those same
// objects. The paths that make result objects and raise the panic exception run without a
// module at hand (the awaitable class completes its futures from one process-wide runtime),
// and the limited API this module is built for offers no way from a type or a method back to
// its module's state, so there is no per-interpreter state to keep them in. Sharing them is
// sound only among interpreters that share one interpreter lock: the module declares no
// support for interpreters with a lock of their own. What is kept per interpreter is the
// bridge's: whether the interpreter has begun to exit, so that nothing is delivered to it then.
#include "async_engine.hpp"
#include "bridge.hpp"
#include "engine.hpp"
#include "panic.hpp"
#include "py.hpp"
#include "pyref.hpp"
#include "telemetry.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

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

int exec_module(PyObject* module) {
  return guarded<int>(-1, [module] {
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "the object is not an instance of 'module'");
      return -1;
    }
    const bool ok = bridge::watch_exit() &&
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

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_kolv", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

}  // namespace kolv::python

PyMODINIT_FUNC PyInit__kolv(void) {
  return PyModuleDef_Init(&kolv::python::module_def);
}
