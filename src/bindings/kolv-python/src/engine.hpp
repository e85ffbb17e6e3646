// PyMemoryEngine: the blocking engine class; each call runs its engine operation to the end
// on the calling thread, on a runtime the object owns.
#pragma once

#include "py.hpp"

namespace kolv::python {

// The class object, created on first use and kept for the life of the process; nullptr with
// a Python error set when the interpreter cannot build it.
PyObject* engine_type();

}  // namespace kolv::python
