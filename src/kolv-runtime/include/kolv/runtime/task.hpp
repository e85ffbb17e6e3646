// Task<T>: the coroutine type of every service operation; errors travel as values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kolv/error/error.hpp"

namespace kolv {

namespace asio = boost::asio;

template <class T>
using Task = asio::awaitable<Result<T>>;

}  // namespace kolv
