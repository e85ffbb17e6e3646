// Task<T>: the coroutine type of every service operation; errors travel as values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv/error/error.hpp"

namespace kolv {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<Result<T>>;

// Awaiting under g++ 12. The compiler may destroy a temporary made inside a co_await
// expression twice (an argument with a destructor built in the call, a string converted
// from a literal, a default argument of the awaited coroutine), and it rejects some braced
// temporaries there outright. So, wherever a coroutine awaits:
//  - name every argument that owns memory before the co_await, and the awaitable itself when
//    building it makes one (`auto op = f(std::move(a)); co_await std::move(op);`);
//  - give coroutines no default arguments: overload instead;
//  - hand an initiation or a callable to a coroutine as a named object, not a lambda whose
//    captures own memory.
// Comments at such sites say "(g++ 12: see kolv/runtime/task.hpp)".

}  // namespace kolv
