// The panic exception: a broken invariant in native code surfaces in Python as this
// BaseException subclass instead of aborting the process.
#pragma once

#include <cxxabi.h>

#include <exception>

#include "py.hpp"

namespace kolv::python {

// The exception class, created once per process (the module's execution step makes it, so it
// never has to be made later, at exit perhaps); nullptr with an error set on failure.
PyObject* panic_type();

// Raises the panic exception with `message`, or a fixed text when it is empty.
void raise_panic(const char* message);

// Runs `body`; a C++ exception escaping it is raised as the panic exception and `failed`
// is returned instead, so no exception ever crosses into the interpreter. The one exception
// is the unwind that ends a thread which asks for the interpreter lock while the interpreter
// finalizes: it passes on, as it must (so this is not noexcept), and nothing of Python is
// touched on its way.
template <class R, class F>
R guarded(R failed, F&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic(nullptr);
  }
  return failed;
}

}  // namespace kolv::python
