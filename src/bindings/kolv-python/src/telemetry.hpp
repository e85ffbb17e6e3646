// The module functions init_telemetry and shutdown_telemetry.
#pragma once

#include "py.hpp"

namespace kolv::python {

// Built-in function objects bound to `module` (new references; nullptr with an error set).
PyObject* make_init_telemetry(PyObject* module);
PyObject* make_shutdown_telemetry(PyObject* module);

}  // namespace kolv::python
