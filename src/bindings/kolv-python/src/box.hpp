// Box<T>: a Python object that owns one C++ value, for the heap types of this module.
#pragma once

#include <new>
#include <utility>

#include "py.hpp"

namespace kolv::python {

template <class T>
struct Box {
  PyObject_HEAD T value;
};

template <class T>
T& unbox(PyObject* self) {
  return reinterpret_cast<Box<T>*>(self)->value;
}

// Allocates an instance of `type` (a Box<T> type) holding `value`; nullptr with an error set.
template <class T>
PyObject* make_box(PyObject* type, T value) {
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (self == nullptr) return nullptr;
  new (&reinterpret_cast<Box<T>*>(self)->value) T(std::move(value));
  return self;
}

// The deallocation slot of a Box<T> type: drops the value, frees the object and lets go of
// the heap type the instance held.
template <class T>
void dealloc_box(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<Box<T>*>(self)->value.~T();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_object(self);
  Py_DECREF(tp);
}

// A method taking the fast call with keywords, as the method table stores it.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
inline PyCFunction fast_method(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

// Slot values are untyped pointers in PyType_Slot.
template <class F>
void* slot_fn(F* fn) {
  return reinterpret_cast<void*>(fn);
}

}  // namespace kolv::python
