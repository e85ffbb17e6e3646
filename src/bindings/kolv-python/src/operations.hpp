// The engine operations of both Python engine classes, each described once (method name,
// text signature, argument reader, engine call); each class derives its methods from these.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "args.hpp"
#include "box.hpp"
#include "kolv/runtime/task.hpp"
#include "kolv/store/engine.hpp"
#include "py.hpp"

namespace kolv::python::ops {

using EnginePtr = std::shared_ptr<store::MemoryEngine>;

// Every call coroutine owns its engine handle and its arguments, so neither the Python object
// nor the caller's values need to outlive the call. Texts follow the interpreter's docstring
// convention (signature, "--", empty line).

struct Add {
  // The Python method name; each operation's entry in the method table is made from kName, kDoc
  // and its read and call.
  static constexpr const char* kName = "add";
  static constexpr const char* kDoc =
      "add($self, messages, user_id=None, agent_id=None, run_id=None, metadata=None, "
      "infer=None)\n--\n\n";
  using Args = AddArgs;
  // Delegates to the shared reader; on false the method returns nullptr without calling the
  // engine.
  static bool read(const char* owner, const CallArgs& call, Args& a) {
    return read_add(owner, call, a);
  }
  // Text members are moved into add and the infer flag is copied, in the order the engine's add
  // takes them.
  static Task<AddResult> call(EnginePtr engine, Args a) {
    co_return co_await engine->add(std::move(a.messages), std::move(a.user_id),
                                   std::move(a.agent_id), std::move(a.run_id),
                                   std::move(a.metadata), a.infer);
  }
};

struct Search {
  static constexpr const char* kName = "search";
  static constexpr const char* kDoc =
      "search($self, query, user_id=None, agent_id=None, run_id=None, limit=5, filters=None, "
      "rerank=None)\n--\n\n";
  using Args = SearchArgs;
  static bool read(const char* owner, const CallArgs& call, Args& a) {
    return read_search(owner, call, a);
  }
  // limit and rerank are copied; the query, scope ids and filters are moved.
  static Task<SearchResult> call(EnginePtr engine, Args a) {
    co_return co_await engine->search(std::move(a.query), std::move(a.user_id),
                                      std::move(a.agent_id), std::move(a.run_id), a.limit,
                                      std::move(a.filters), a.rerank);
  }
};

struct Get {
  static constexpr const char* kName = "get";
  static constexpr const char* kDoc = "get($self, memory_id)\n--\n\n";
  using Args = Uuid;
  // Get, Delete and History share read_memory_id and differ only in the kName they pass to it.
  static bool read(const char* owner, const CallArgs& call, Args& id) {
    return read_memory_id(owner, kName, call, id);
  }
  static Task<MemoryItem> call(EnginePtr engine, Args id) { co_return co_await engine->get(id); }
};

struct GetAll {
  static constexpr const char* kName = "get_all";
  static constexpr const char* kDoc =
      "get_all($self, user_id=None, agent_id=None, run_id=None, filters=None)\n--\n\n";
  using Args = ScopeArgs;
  // GetAll and DeleteAll read into the same ScopeArgs, but only GetAll forwards filters to the
  // engine.
  static bool read(const char* owner, const CallArgs& call, Args& a) {
    return read_get_all(owner, call, a);
  }
  // Yields every matching item as a vector, which the blocking class turns into a Python list of
  // PyMemoryItem instances.
  static Task<std::vector<MemoryItem>> call(EnginePtr engine, Args a) {
    co_return co_await engine->get_all(std::move(a.user_id), std::move(a.agent_id),
                                       std::move(a.run_id), std::move(a.filters));
  }
};

struct Update {
  static constexpr const char* kName = "update";
  static constexpr const char* kDoc = "update($self, memory_id, new_text)\n--\n\n";
  using Args = UpdateArgs;
  static bool read(const char* owner, const CallArgs& call, Args& a) {
    return read_update(owner, call, a);
  }
  // memory_id is copied; only new_text is moved.
  static Task<void> call(EnginePtr engine, Args a) {
    co_return co_await engine->update(a.memory_id, std::move(a.new_text));
  }
};

struct Delete {
  static constexpr const char* kName = "delete";
  static constexpr const char* kDoc = "delete($self, memory_id)\n--\n\n";
  using Args = Uuid;
  static bool read(const char* owner, const CallArgs& call, Args& id) {
    return read_memory_id(owner, kName, call, id);
  }
  // The Python method delete calls the engine's remove.
  static Task<void> call(EnginePtr engine, Args id) { co_return co_await engine->remove(id); }
};

struct DeleteAll {
  static constexpr const char* kName = "delete_all";
  static constexpr const char* kDoc =
      "delete_all($self, user_id=None, agent_id=None, run_id=None)\n--\n\n";
  using Args = ScopeArgs;
  static bool read(const char* owner, const CallArgs& call, Args& a) {
    return read_delete_all(owner, call, a);
  }
  static Task<void> call(EnginePtr engine, Args a) {
    co_return co_await engine->delete_all(std::move(a.user_id), std::move(a.agent_id),
                                          std::move(a.run_id));
  }
};

struct History {
  static constexpr const char* kName = "history";
  static constexpr const char* kDoc = "history($self, memory_id)\n--\n\n";
  using Args = Uuid;
  static bool read(const char* owner, const CallArgs& call, Args& id) {
    return read_memory_id(owner, kName, call, id);
  }
  // The events come back as a vector, converted by the vector overload of to_python in the
  // blocking class.
  static Task<std::vector<MemoryEvent>> call(EnginePtr engine, Args id) {
    co_return co_await engine->history(id);
  }
};

// No arguments: the method takes none at all (METH_NOARGS).
struct Reset {
  // No read function: method_table selects noargs for Reset because Args is void, and noargs calls
  // call with the engine alone.
  static constexpr const char* kName = "reset";
  static constexpr const char* kDoc = "reset($self)\n--\n\n";
  using Args = void;
  static Task<void> call(EnginePtr engine) { co_return co_await engine->reset(); }
};

// The operations in the order both classes list them.
using All = std::tuple<Add, Search, Get, GetAll, Update, Delete, DeleteAll, History, Reset>;

// The method table of a class: the `leading` entries, then one entry per operation made by
// Methods::fast<Op> (vectorcall with keywords) or Methods::noargs<Op>, then the sentinel.
template <class Methods, std::size_t N = 0>
std::array<PyMethodDef, N + std::tuple_size_v<All> + 1> method_table(
    std::array<PyMethodDef, N> leading = {}) {
  // Sized at compile time: N leading entries, one per operation in All, and a zeroed sentinel;
  // with N = 0 that is 9 + 1 = 10 entries.
  std::array<PyMethodDef, N + std::tuple_size_v<All> + 1> table{};
  std::size_t next = 0;
  // The leading entries keep their given order ahead of the operations.
  for (const auto& entry : leading) table[next++] = entry;
  // A template lambda, called with a null All* only to deduce the operation pack; the comma fold
  // fills the table in tuple order, advancing next once per operation.
  [&]<class... Op>(std::tuple<Op...>*) {
    ((table[next++] =
          [] {
            // Void Args selects METH_NOARGS; every other operation gets the fastcall-with-keywords
            // form, whose function is passed through fast_method for the table's field.
            if constexpr (std::is_void_v<typename Op::Args>) {
              return PyMethodDef{Op::kName, &Methods::template noargs<Op>, METH_NOARGS, Op::kDoc};
            } else {
              return PyMethodDef{Op::kName, fast_method(&Methods::template fast<Op>),
                                 METH_FASTCALL | METH_KEYWORDS, Op::kDoc};
            }
          }()),
     ...);
  }(static_cast<All*>(nullptr));
  // Here next is N + 9, the last index; the all-null entry tells the interpreter where the table
  // ends.
  table[next] = {nullptr, nullptr, 0, nullptr};
  return table;
}

}  // namespace kolv::python::ops
