// Reading the arguments of the engine methods: binding to parameters, type conversion and
// parsing of the JSON, UUID and configuration texts, shared by both engine classes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kolv/config/config.hpp"
#include "kolv/core/types.hpp"
#include "py.hpp"

namespace kolv::python {

using OptText = std::optional<std::string>;

// The Python calling conventions a method can be reached by: vectorcall (positional array
// plus a tuple of keyword names) or a tuple and a dict (the `__new__` slot).
struct CallArgs {
  PyObject* const* args = nullptr;
  Py_ssize_t nargs = 0;
  PyObject* kwnames = nullptr;
  PyObject* tuple = nullptr;
  PyObject* kwargs = nullptr;

  static CallArgs vector(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return CallArgs{args, nargs, kwnames, nullptr, nullptr};
  }
  static CallArgs tuple_dict(PyObject* tuple, PyObject* kwargs) {
    return CallArgs{nullptr, 0, nullptr, tuple, kwargs};
  }
};

struct AddArgs {
  std::vector<ChatMessage> messages;
  OptText user_id;
  OptText agent_id;
  OptText run_id;
  std::optional<Json> metadata;
  bool infer = true;
};

struct SearchArgs {
  std::string query;
  OptText user_id;
  OptText agent_id;
  OptText run_id;
  std::size_t limit = 5;
  std::optional<Json> filters;
  bool rerank = true;
};

struct ScopeArgs {
  OptText user_id;
  OptText agent_id;
  OptText run_id;
  std::optional<Json> filters;  // get_all only
};

struct UpdateArgs {
  Uuid memory_id;
  std::string new_text;
};

// Each reader binds and converts one method's arguments; `owner` is the class name used in
// the binding errors ("PyMemoryEngine.add()"). On failure a Python error is set and false
// returned; nothing else has happened.
bool read_add(const char* owner, const CallArgs& call, AddArgs& out);
bool read_search(const char* owner, const CallArgs& call, SearchArgs& out);
bool read_memory_id(const char* owner, const char* method, const CallArgs& call, Uuid& out);
bool read_get_all(const char* owner, const CallArgs& call, ScopeArgs& out);
bool read_delete_all(const char* owner, const CallArgs& call, ScopeArgs& out);
bool read_update(const char* owner, const CallArgs& call, UpdateArgs& out);
// `config_json` of the blocking constructor (method "__new__") and of `create`.
bool read_config(const char* owner, const char* method, const CallArgs& call,
                 config::MemoryEngineConfig& out);

// `config_json` of init_telemetry: a telemetry section alone, or its defaults.
bool read_telemetry_config(const CallArgs& call, config::TelemetryConfig& out);

}  // namespace kolv::python
