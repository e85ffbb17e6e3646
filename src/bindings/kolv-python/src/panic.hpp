// The panic exception: a broken invariant in native code surfaces in Python as this
// BaseException subclass instead of aborting the process.
#pragma once

#include <exception>

#include "py.hpp"

namespace kolv::python {

// The exception class, created once per process; nullptr with an error set on failure.
PyObject* panic_type();

// Raises the panic exception with `message`, or a fixed text when it is empty.
void raise_panic(const char* message);

// Runs `body`; a C++ exception escaping it is raised as the panic exception and `failed`
// is returned instead, so no exception ever crosses into the interpreter.
template <class R, class F>
R guarded(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(nullptr);
  }
  return failed;
}

}  // namespace kolv::python
