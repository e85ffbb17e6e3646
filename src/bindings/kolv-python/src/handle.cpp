#include "handle.hpp"

#include <utility>

#include "box.hpp"

namespace kolv::python {

bool usable_here(const EngineHandle& handle) {
  if (!handle.runtime->inherited()) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "This engine was built before the process forked and cannot run in it: "
                  "build a new engine in this process");
  return false;
}

void dealloc_engine(PyObject* self) {
  auto& handle = unbox<EngineHandle>(self);
  if (handle.runtime->inherited()) {
    // Ending an inherited engine would wait for threads that stayed in the parent (the
    // runtime's workers, the history store's database thread): it is left as it is.
    static_cast<void>(new EngineHandle(std::move(handle)));
  } else {
    // The engine goes first, while its runtime still runs; then the runtime's threads end.
    handle.engine.reset();
    handle.runtime.reset();
  }
  dealloc_box<EngineHandle>(self);
}

}  // namespace kolv::python
