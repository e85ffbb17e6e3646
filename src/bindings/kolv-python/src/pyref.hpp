// PyRef: an owned (strong) reference to a Python object, released with the interpreter lock.
// Dropping a reference can run Python code (a finalizer) and so end the thread by the unwind
// of a finalizing interpreter: the operations that drop one are not noexcept, and once the
// interpreter has begun to finalize they leave the reference alone (the thread may not hold
// the lock any more, and the process is going).
#pragma once

#include <utility>

#include "finalizing.hpp"
#include "py.hpp"

namespace kolv::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (nullptr allowed: the result of a failed call).
  explicit PyRef(PyObject* owned) : obj_(owned) {}
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) {
    if (this != &other) drop(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() noexcept(false) { drop(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  static void drop(PyObject* obj) {
    if (obj != nullptr && !interpreter_finalizing()) Py_DECREF(obj);
  }

  PyObject* obj_ = nullptr;
};

}  // namespace kolv::python
