#include "panic.hpp"

namespace kolv::python {

PyObject* panic_type() {
  // Created under the interpreter lock and kept for the life of the process.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(
        "_kolv.PanicException",
        "Raised when native code of the module breaks one of its own invariants.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_panic(const char* message) {
  PyObject* type = panic_type();
  if (type == nullptr) return;
  PyErr_SetString(type, message != nullptr && *message != '\0' ? message : "native code failed");
}

}  // namespace kolv::python
