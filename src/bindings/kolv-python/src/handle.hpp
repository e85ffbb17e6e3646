// What both engine classes hold: an engine and the runtime it runs on, and the rule for an
// engine that a forked child inherited from the process that built it.
#pragma once

#include <memory>

#include "kolv/runtime/runtime.hpp"
#include "kolv/store/engine.hpp"
#include "py.hpp"

namespace kolv::python {

// Declared so that destruction lets go of the engine before the runtime.
struct EngineHandle {
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<store::MemoryEngine> engine;
};

// False, with RuntimeError set, in a process forked after the engine was built: its
// runtime's workers and the engine's own threads stayed in the parent.
bool usable_here(const EngineHandle& handle);

// The deallocation slot of both classes (a Box<EngineHandle>).
void dealloc_engine(PyObject* self);

}  // namespace kolv::python
