/*
 * Turns the positional and keyword arguments of a Python call into the C++ argument structs of the
 * binding's methods. Each read_* function first calls bind, which places the arguments on a fixed
 * list of parameter names and reports mistakes in the wording of Python's own TypeErrors. It then
 * converts each bound object in parameter order through convert, which puts the parameter's name
 * into a TypeError. Texts holding JSON, a UUID or a configuration are parsed only after every type
 * check has passed. The bound slots hold borrowed references, so they are only good while the
 * call's arguments are alive.
 */
#include "args.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "kolv/core/json.hpp"
#include "pyref.hpp"

namespace kolv::python {

namespace {

// --- binding -----------------------------------------------------------------------------

struct Signature {
  // owner and method are used only to build the name that error messages print.
  const char* owner;
  const char* method;
  // Parameter names in positional order; every bound array passed with this signature must have
  // one slot per name.
  std::span<const char* const> names;
  std::size_t required;  // the leading parameters that must be given
};

// "Owner.method" for a method, the bare name for a module function (no owner).
std::string qualified(const Signature& sig) {
  // An empty owner counts as none, so read_telemetry_config's calls report "init_telemetry()".
  if (sig.owner == nullptr || *sig.owner == '\0') return sig.method;
  return std::string(sig.owner) + "." + sig.method;
}

// Uses Python's wording: with every parameter required, "takes 1 positional arguments"; otherwise,
// for example, seven arguments to add give "Owner.add() takes from 1 to 6 positional arguments but
// 7 were given". It returns false so callers can return its result directly.
bool fail_too_many(const Signature& sig, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == sig.names.size()) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd %s given",
                 qualified(sig).c_str(), sig.names.size(), given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zu to %zu positional arguments but %zd %s given",
                 qualified(sig).c_str(), sig.required, sig.names.size(), given, verb);
  }
  return false;
}

// Collects the unbound required names in order and joins them as Python does: 'a'; 'a' and 'b';
// 'a', 'b', and 'c'. For update called with no arguments, the message reads "missing 2 required
// positional arguments: 'memory_id' and 'new_text'".
bool fail_missing(const Signature& sig, PyObject* const* bound) {
  std::string names;
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (bound[i] == nullptr) missing.push_back(sig.names[i]);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2)
        names += " and ";
      else if (i + 1 == missing.size())
        names += ", and ";
      else
        names += ", ";
    }
    names += '\'';
    names += missing[i];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional %s: %s",
               qualified(sig).c_str(), missing.size(),
               missing.size() == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

// Places one keyword argument; false with a TypeError set when it matches no free parameter.
bool bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** bound) {
  // A key that is not a str skips the name search and gets the unexpected-keyword message, which
  // prints the key with %S.
  if (PyUnicode_Check(name)) {
    for (std::size_t i = 0; i < sig.names.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(name, sig.names[i]) != 0) continue;
      // A keyword naming a parameter that is already filled, by position or by an earlier keyword,
      // is refused.
      if (bound[i] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                     qualified(sig).c_str(), sig.names[i]);
        return false;
      }
      bound[i] = value;
      return true;
    }
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
               qualified(sig).c_str(), name);
  return false;
}

// Fills bound[i] with a borrowed reference, or leaves nullptr when parameter i is absent.
bool bind(const Signature& sig, const CallArgs& call, PyObject** bound) {
  // Two calling forms are handled: an args array (nargs positionals followed by the values of
  // kwnames) or a tuple with a kwargs dict. When a tuple is given, the positional count comes from
  // the tuple.
  Py_ssize_t npos = call.nargs;
  if (call.tuple != nullptr) {
    npos = PyTuple_Size(call.tuple);
    if (npos < 0) return false;
  }
  // The count is checked before anything is written, so bound is never written past names.size().
  if (static_cast<std::size_t>(npos) > sig.names.size()) return fail_too_many(sig, npos);
  for (Py_ssize_t i = 0; i < npos; ++i)
    bound[i] = call.tuple != nullptr ? PyTuple_GetItem(call.tuple, i) : call.args[i];

  if (call.kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In the array form, the value of the k-th keyword comes right after the positionals, at
      // args[nargs + k].
      if (!bind_keyword(sig, PyTuple_GetItem(call.kwnames, k), call.args[call.nargs + k], bound))
        return false;
    }
  }
  if (call.kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(call.kwargs, &pos, &key, &value))
      if (!bind_keyword(sig, key, value, bound)) return false;
  }
  // Required parameters are checked only after the keywords are placed, because a required
  // parameter may be passed by keyword.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (bound[i] == nullptr) return fail_missing(sig, bound);
  return true;
}

// --- conversion --------------------------------------------------------------------------

// The text of the "'{}' object is not an instance of '{}'" messages.
PyRef type_name(PyObject* obj) {
  // Falls back to "object" when __name__ is missing or is not a str; that fallback is null only if
  // making the string failed, and then its error is set.
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return PyRef(PyUnicode_FromString("object"));
  }
  return name;
}

bool fail_not_instance(PyObject* obj, const char* expected) {
  // None gets its own wording, with no "object" after its name.
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return false;
  }
  PyRef name = type_name(obj);
  if (name)
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), expected);
  return false;
}

// A TypeError from converting a parameter is replaced by one that names the parameter; the
// cause of the replaced error carries over. Errors of other types pass unchanged.
bool fail_argument(const char* name) {
  // Only a TypeError is rewritten. For example, an int passed as user_id turns "'int' object is
  // not an instance of 'str'" into "argument 'user_id': 'int' object is not an instance of 'str'".
  // A ValueError from to_message or an OverflowError from to_limit is restored unchanged.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return false;
  }
  // Normalizing makes old_value an exception instance, so its str and its cause can be read.
  PyErr_NormalizeException(&type, &value, &traceback);
  // These PyRefs own the fetched references, so the old error is released on every return below;
  // if building the replacement fails, the error from that failure is the one left set.
  PyRef old_type(type), old_value(value), old_traceback(traceback);
  PyRef message(PyObject_Str(old_value.get()));
  if (!message) return false;
  PyRef text(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
  if (!text) return false;
  PyRef replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
  if (!replacement) return false;
  // PyException_GetCause returns a new reference, which PyException_SetCause then takes over.
  if (PyObject* cause = PyException_GetCause(old_value.get())) {
    PyException_SetCause(replacement.get(), cause);  // takes the reference
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  return false;
}

bool to_text(PyObject* obj, std::string& out) {
  // PyUnicode_Check also accepts str subclasses; bytes and every other type are refused.
  if (!PyUnicode_Check(obj)) return fail_not_instance(obj, "str");
  Py_ssize_t size = 0;
  // The UTF-8 form is read with its size, so embedded NULs are kept; it fails with an error set
  // when the text cannot be encoded, for example a lone surrogate.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool to_optional_text(PyObject* obj, OptText& out) {
  // nullptr means the parameter was not passed; both that and None leave the optional empty.
  if (obj == nullptr || obj == Py_None) {
    out.reset();
    return true;
  }
  std::string text;
  if (!to_text(obj, text)) return false;
  out = std::move(text);
  return true;
}

bool to_message(PyObject* item, ChatMessage& out) {
  if (!PyTuple_Check(item)) return fail_not_instance(item, "tuple");
  const Py_ssize_t size = PyTuple_Size(item);
  if (size < 0) return false;
  // The error is a ValueError, so fail_argument passes it through without adding the parameter
  // name.
  if (size != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", size);
    return false;
  }
  // role is converted before content, and the && stops at the first failure.
  return to_text(PyTuple_GetItem(item, 0), out.role) &&
         to_text(PyTuple_GetItem(item, 1), out.content);
}

bool to_messages(PyObject* obj, std::vector<ChatMessage>& out) {
  // A str is a sequence of its characters, so it is refused before the sequence check would accept
  // it.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "a str cannot be taken as a list of messages");
    return false;
  }
  // Only objects with the sequence protocol pass this check; dicts, sets and generators are
  // iterable but are refused here.
  if (!PySequence_Check(obj)) return fail_not_instance(obj, "Sequence");
  // The reported length is only a hint that any __len__ can inflate (range(10**10) reports
  // its length honestly yet holds no messages): reserve at most a small batch up front and let
  // the items that really arrive grow the rest.
  constexpr Py_ssize_t kReservedAtMost = 1024;
  const Py_ssize_t hint = PySequence_Size(obj);
  // A failed length query is cleared and ignored, because the length is only used to size the
  // reservation.
  if (hint < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<std::size_t>(std::min(hint, kReservedAtMost)));
  PyRef iterator(PyObject_GetIter(obj));
  if (!iterator) return false;
  // PyIter_Next returns null both at the end and on an error, so the check below tells the two
  // apart. On a failure, out keeps the messages converted so far.
  while (PyRef item{PyIter_Next(iterator.get())}) {
    ChatMessage message;
    if (!to_message(item.get(), message)) return false;
    out.push_back(std::move(message));
  }
  return PyErr_Occurred() == nullptr;
}

bool is_numpy_bool(PyObject* obj) {
  // The check reads the type's __module__ and __name__ instead of importing NumPy, and accepts
  // both numpy.bool_ and numpy.bool.
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// True, False or a NumPy boolean scalar; absent or None means true.
bool to_flag(PyObject* obj, bool& out) {
  // The default for an omitted infer or rerank is true, and None is treated the same way.
  if (obj == nullptr || obj == Py_None || obj == Py_True) {
    out = true;
    return true;
  }
  if (obj == Py_False) {
    out = false;
    return true;
  }
  // Python ints such as 1 and 0 are refused; only the two bool singletons or a NumPy boolean are
  // accepted.
  if (!is_numpy_bool(obj)) return fail_not_instance(obj, "bool");
  PyRef method(PyObject_GetAttrString(obj, "__bool__"));
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    PyRef name = type_name(obj);
    if (name)
      PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                   name.get());
    return false;
  }
  PyRef result(PyObject_CallNoArgs(method.get()));
  if (!result) return false;
  // The result of __bool__ is only used when it is a real bool.
  if (!PyBool_Check(result.get())) return fail_not_instance(result.get(), "bool");
  out = result.get() == Py_True;
  return true;
}

// An int (or anything with __index__) from 0 to 2^64 - 1; absent means 5.
bool to_limit(PyObject* obj, std::size_t& out) {
  if (obj == nullptr) {
    out = 5;
    return true;
  }
  // bool is an int subclass, so True is accepted as a limit of 1. Other objects go through
  // __index__, so a float raises a TypeError here.
  PyRef number = PyLong_Check(obj) ? PyRef::borrow(obj) : PyRef(PyNumber_Index(obj));
  if (!number) return false;
  // Negative values and values above 2^64 - 1 raise OverflowError. Because -1 converted to
  // unsigned is also the valid value 2^64 - 1, only PyErr_Occurred tells the two cases apart.
  const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = static_cast<std::size_t>(value);
  return true;
}

// Text holding one JSON document of any kind; absent or None means no value.
bool parse_json_argument(const OptText& text, const char* prefix, std::optional<Json>& out) {
  // Parse failures raise RuntimeError with the caller's prefix, so convert never adds a parameter
  // name to them.
  if (!text) {
    out.reset();
    return true;
  }
  auto parsed = core::parse_json(*text);
  if (!parsed) {
    PyErr_Format(PyExc_RuntimeError, "%s%s", prefix, parsed.error().display().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool parse_uuid(const std::string& text, Uuid& out) {
  auto parsed = Uuid::parse(text);
  if (!parsed) {
    // Sized, not through %s: the found character may be a NUL, which would end the text.
    const std::string message = "Invalid UUID: " + parsed.error();
    PyRef text(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    if (text) PyErr_SetObject(PyExc_RuntimeError, text.get());
    return false;
  }
  out = *parsed;
  return true;
}

// Runs one conversion for the named parameter, naming it in a TypeError.
template <class F>
bool convert(const char* name, F&& step) {
  // fail_argument runs only after step has failed, and it always returns false.
  return step() || fail_argument(name);
}

// Each list is in positional order, and the read_* functions read bound[i] by these positions; the
// required count each caller passes to bind counts from the front of the list.
constexpr std::array<const char*, 6> kAddNames = {"messages", "user_id",  "agent_id",
                                                  "run_id",   "metadata", "infer"};
constexpr std::array<const char*, 7> kSearchNames = {"query", "user_id", "agent_id", "run_id",
                                                     "limit", "filters", "rerank"};
constexpr std::array<const char*, 1> kMemoryIdNames = {"memory_id"};
constexpr std::array<const char*, 4> kGetAllNames = {"user_id", "agent_id", "run_id", "filters"};
constexpr std::array<const char*, 3> kDeleteAllNames = {"user_id", "agent_id", "run_id"};
constexpr std::array<const char*, 2> kUpdateNames = {"memory_id", "new_text"};
constexpr std::array<const char*, 1> kConfigNames = {"config_json"};

}  // namespace

// Only messages is required. Conversions run in order and stop at the first failure, which can
// leave out partly filled; the metadata JSON is parsed only after every type check has passed.
bool read_add(const char* owner, const CallArgs& call, AddArgs& out) {
  PyObject* bound[kAddNames.size()] = {};
  if (!bind({owner, "add", kAddNames, 1}, call, bound)) return false;
  OptText metadata;
  if (!convert("messages", [&] { return to_messages(bound[0], out.messages); }) ||
      !convert("user_id", [&] { return to_optional_text(bound[1], out.user_id); }) ||
      !convert("agent_id", [&] { return to_optional_text(bound[2], out.agent_id); }) ||
      !convert("run_id", [&] { return to_optional_text(bound[3], out.run_id); }) ||
      !convert("metadata", [&] { return to_optional_text(bound[4], metadata); }) ||
      !convert("infer", [&] { return to_flag(bound[5], out.infer); }))
    return false;
  return parse_json_argument(metadata, "Invalid metadata JSON: ", out.metadata);
}

// Only query is required; an omitted limit becomes 5 and an omitted rerank becomes true.
bool read_search(const char* owner, const CallArgs& call, SearchArgs& out) {
  PyObject* bound[kSearchNames.size()] = {};
  if (!bind({owner, "search", kSearchNames, 1}, call, bound)) return false;
  OptText filters;
  if (!convert("query", [&] { return to_text(bound[0], out.query); }) ||
      !convert("user_id", [&] { return to_optional_text(bound[1], out.user_id); }) ||
      !convert("agent_id", [&] { return to_optional_text(bound[2], out.agent_id); }) ||
      !convert("run_id", [&] { return to_optional_text(bound[3], out.run_id); }) ||
      !convert("limit", [&] { return to_limit(bound[4], out.limit); }) ||
      !convert("filters", [&] { return to_optional_text(bound[5], filters); }) ||
      !convert("rerank", [&] { return to_flag(bound[6], out.rerank); }))
    return false;
  return parse_json_argument(filters, "Invalid filters JSON: ", out.filters);
}

// The method name comes from the caller, so several methods can share this reader and still report
// their own names.
bool read_memory_id(const char* owner, const char* method, const CallArgs& call, Uuid& out) {
  PyObject* bound[kMemoryIdNames.size()] = {};
  if (!bind({owner, method, kMemoryIdNames, 1}, call, bound)) return false;
  std::string text;
  if (!convert("memory_id", [&] { return to_text(bound[0], text); })) return false;
  return parse_uuid(text, out);
}

// Every parameter is optional, and the filters text is parsed only after the other conversions
// succeed.
bool read_get_all(const char* owner, const CallArgs& call, ScopeArgs& out) {
  PyObject* bound[kGetAllNames.size()] = {};
  if (!bind({owner, "get_all", kGetAllNames, 0}, call, bound)) return false;
  OptText filters;
  if (!convert("user_id", [&] { return to_optional_text(bound[0], out.user_id); }) ||
      !convert("agent_id", [&] { return to_optional_text(bound[1], out.agent_id); }) ||
      !convert("run_id", [&] { return to_optional_text(bound[2], out.run_id); }) ||
      !convert("filters", [&] { return to_optional_text(bound[3], filters); }))
    return false;
  return parse_json_argument(filters, "Invalid filters JSON: ", out.filters);
}

bool read_delete_all(const char* owner, const CallArgs& call, ScopeArgs& out) {
  PyObject* bound[kDeleteAllNames.size()] = {};
  if (!bind({owner, "delete_all", kDeleteAllNames, 0}, call, bound)) return false;
  return convert("user_id", [&] { return to_optional_text(bound[0], out.user_id); }) &&
         convert("agent_id", [&] { return to_optional_text(bound[1], out.agent_id); }) &&
         convert("run_id", [&] { return to_optional_text(bound[2], out.run_id); });
}

// Both parameters are required, and new_text is converted before the id is parsed, so a wrong type
// for new_text is reported before an invalid UUID.
bool read_update(const char* owner, const CallArgs& call, UpdateArgs& out) {
  PyObject* bound[kUpdateNames.size()] = {};
  if (!bind({owner, "update", kUpdateNames, 2}, call, bound)) return false;
  std::string id_text;
  if (!convert("memory_id", [&] { return to_text(bound[0], id_text); }) ||
      !convert("new_text", [&] { return to_text(bound[1], out.new_text); }))
    return false;
  return parse_uuid(id_text, out.memory_id);
}

bool read_config(const char* owner, const char* method, const CallArgs& call,
                 config::MemoryEngineConfig& out) {
  PyObject* bound[kConfigNames.size()] = {};
  if (!bind({owner, method, kConfigNames, 0}, call, bound)) return false;
  OptText text;
  if (!convert("config_json", [&] { return to_optional_text(bound[0], text); })) return false;
  // An absent or None config_json gives a default-constructed configuration.
  if (!text) {
    out = config::MemoryEngineConfig{};
    return true;
  }
  auto parsed = config::read_engine_config(*text);
  if (!parsed) {
    PyErr_Format(PyExc_RuntimeError, "Invalid config: %s", parsed.error().display().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

bool read_telemetry_config(const CallArgs& call, config::TelemetryConfig& out) {
  PyObject* bound[kConfigNames.size()] = {};
  // The empty owner makes messages name the bare function, init_telemetry().
  if (!bind({"", "init_telemetry", kConfigNames, 0}, call, bound)) return false;
  OptText text;
  if (!convert("config_json", [&] { return to_optional_text(bound[0], text); })) return false;
  if (!text) {
    out = config::TelemetryConfig{};
    return true;
  }
  auto parsed = config::read_telemetry_config(*text);
  if (!parsed) {
    PyErr_Format(PyExc_RuntimeError, "Invalid telemetry config: %s",
                 parsed.error().display().c_str());
    return false;
  }
  out = std::move(*parsed);
  return true;
}

}  // namespace kolv::python
