/*
 * Provides the module functions for telemetry. init_telemetry reads a config from its arguments
 * and starts telemetry, raising RuntimeError with the failure's display text. shutdown_telemetry
 * stops telemetry with the interpreter lock released. Both static method definitions are bound to
 * the module, with the module's name as __module__.
 */
#include "telemetry.hpp"

#include "args.hpp"
#include "kolv/telemetry_otlp/setup.hpp"
#include "panic.hpp"
#include "types.hpp"

namespace kolv::python {

namespace {

PyObject* init_telemetry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    config::TelemetryConfig config;
    if (!read_telemetry_config(CallArgs::vector(args, nargs, kwnames), config)) return nullptr;
    auto started = telemetry::init(config);
    if (!started) {
      PyErr_Format(PyExc_RuntimeError, "Failed to init telemetry: %s",
                   started.error().display().c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* shutdown_telemetry(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    // The flush can wait on a slow or absent collector for up to the export timeout; other
    // Python threads keep running meanwhile.
    PyThreadState* saved = PyEval_SaveThread();
    telemetry::shutdown();
    // The lock is taken back before anything of Python is touched again.
    PyEval_RestoreThread(saved);
    Py_RETURN_NONE;
  });
}

// Cast through a plain function pointer to fit the PyCFunction field; the flags tell the
// interpreter the real fastcall signature.
PyMethodDef init_def = {
    "init_telemetry",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&init_telemetry)),
    METH_FASTCALL | METH_KEYWORDS,
    "init_telemetry(config_json=None)\n--\n\n",
};

PyMethodDef shutdown_def = {
    "shutdown_telemetry",
    &shutdown_telemetry,
    METH_NOARGS,
    "shutdown_telemetry()\n--\n\n",
};

PyObject* bound_function(PyMethodDef* def, PyObject* module) {
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return nullptr;
  // The function keeps its own reference to the name, so the local one is dropped.
  PyObject* function = PyCFunction_NewEx(def, module, name);
  Py_DECREF(name);
  return function;
}

}  // namespace

PyObject* make_init_telemetry(PyObject* module) {
  return bound_function(&init_def, module);
}

PyObject* make_shutdown_telemetry(PyObject* module) {
  return bound_function(&shutdown_def, module);
}

}  // namespace kolv::python
