// The six read-only result classes handed to Python, and the conversion of engine errors.
#pragma once

#include <string_view>
#include <vector>

#include "kolv/core/types.hpp"
#include "kolv/error/error.hpp"
#include "py.hpp"

namespace kolv::python {

// The class objects, each created on first use and kept for the life of the process;
// nullptr with a Python error set when the interpreter cannot build one.
PyObject* memory_item_type();
PyObject* memory_action_result_type();
PyObject* graph_relation_type();
PyObject* add_result_type();
PyObject* search_result_type();
PyObject* memory_event_type();

// New instances made from engine records (new references; nullptr with an error set).
PyObject* to_python(MemoryItem item);
PyObject* to_python(MemoryEvent event);
PyObject* to_python(AddResult result);
PyObject* to_python(SearchResult result);
PyObject* to_python(std::vector<MemoryItem> items);
PyObject* to_python(std::vector<MemoryEvent> events);

// A RuntimeError instance whose message is the error's display text (a new reference).
PyObject* to_py_err(const KolvError& error);
// Raises to_py_err(error); returns nullptr for the caller to hand back.
PyObject* raise_kolv_error(const KolvError& error);

// A str from engine text; bytes that are not UTF-8 become U+FFFD instead of failing.
PyObject* text_to_python(std::string_view text);

}  // namespace kolv::python
