// Runs one FlatGraph operation to its end on the calling thread, for tests and benchmarks:
// the flat store never suspends, so a private io_context finishes it within run().
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "kolv/runtime/task.hpp"

namespace kolv::graph::testing {

template <class T>
Result<T> run_here(Task<T> task) {
  asio::io_context io;
  std::optional<Result<T>> out;
  std::exception_ptr thrown;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, Result<T> value) {
    thrown = error;
    if (!error) out.emplace(std::move(value));
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  if (!out) throw std::logic_error("the operation suspended");
  return std::move(*out);
}

}  // namespace kolv::graph::testing
