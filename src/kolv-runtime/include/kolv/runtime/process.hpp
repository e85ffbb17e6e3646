// Which process an object was made in: a count that every fork() child advances, so that an
// object owning threads can tell it was inherited from a parent whose threads did not follow.
#pragma once

#include <cstdint>

namespace kolv::runtime {

using ProcessGeneration = std::uint64_t;

// The calling process's generation. The first call installs the fork handler that advances
// it, so anything that records its generation is told apart after every later fork().
ProcessGeneration process_generation();

}  // namespace kolv::runtime
