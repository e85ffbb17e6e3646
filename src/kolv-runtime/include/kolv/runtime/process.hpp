// Which process an object was made in: a count that every fork() child advances, so that an
// object owning threads can tell it was inherited from a parent whose threads did not follow;
// and a section that fork() waits for, so that a child never inherits a lock held inside it.
#pragma once

#include <cstdint>

namespace kolv::runtime {

using ProcessGeneration = std::uint64_t;

// The calling process's generation. The first call installs the fork handler that advances
// it, so anything that records its generation is told apart after every later fork().
ProcessGeneration process_generation();

// Marks a stretch of work that holds locks of a library a forked child may use again (SQLite's
// allocator and connection mutexes): a fork() started meanwhile waits until every such section
// has ended, and none starts until the fork is done. Keep sections short, since fork() waits
// for them, and never fork inside one.
class ForkQuietSection {
 public:
  ForkQuietSection();
  ~ForkQuietSection();
  ForkQuietSection(const ForkQuietSection&) = delete;
  ForkQuietSection& operator=(const ForkQuietSection&) = delete;

 private:
  struct Gate;
  Gate* gate_;  // the gate entered, left again even if a fork replaced it meanwhile
};

}  // namespace kolv::runtime
