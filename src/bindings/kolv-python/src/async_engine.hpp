// PyAsyncMemoryEngine: the awaitable engine class; each call returns an asyncio future that
// an operation on the process-wide runtime completes.
#pragma once

#include "py.hpp"

namespace kolv::python {

// The class object, created on first use and kept for the life of the process; nullptr with
// a Python error set when the interpreter cannot build it.
PyObject* async_engine_type();

}  // namespace kolv::python
