#include "finalizing.hpp"

#include <dlfcn.h>

#include <initializer_list>

namespace kolv::python {

namespace {

using Probe = int (*)();

// The limited API has no such question before 3.13, where it became public under the name
// that older versions export with a leading underscore; both read one flag of the runtime
// atomically, without the interpreter lock. Looked up at run time, so that one binary serves
// every version.
Probe find_probe() {
  for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
    if (void* found = dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<Probe>(found);
  }
  return nullptr;
}

}  // namespace

bool interpreter_finalizing() {
  static const Probe probe = find_probe();
  return probe != nullptr && probe() != 0;
}

}  // namespace kolv::python
