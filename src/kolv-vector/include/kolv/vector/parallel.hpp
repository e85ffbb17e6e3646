// A process-wide pool of scan threads for large brute-force searches, started on first use.
#pragma once

#include <cstddef>
#include <functional>

namespace kolv::vector {

// Runs body(i) for every i in [0, count) and returns when all have run. The calling thread
// takes part, so the call completes even when every pool thread is busy elsewhere.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

// Threads that may work on one call, the caller included.
std::size_t parallel_width();

}  // namespace kolv::vector
