#pragma once

// Runs a piece of work whose cost cannot be told before it runs (a compiler's, on outside input)
// in a child process of this one, so that it can be stopped: the child is killed once it has
// used its processor time or its wall-clock time, and its address space is limited. The caller
// waits for the child but holds nothing else, and nothing of the work outlives the call.
//
// The child is a copy of this process made by fork, with only the calling thread: the work may
// allocate and read files, but must not wait for a lock another thread may hold, nor start
// threads.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace netloom::platform {

struct ChildBudget {
  std::chrono::milliseconds processorTime;
  std::chrono::milliseconds wallTime;
  std::size_t addressSpaceBytes;  // beyond what the process has mapped already
};

struct BoundedChildResult {
  enum class Ending {
    finished,            // `output` holds what the work returned
    overProcessorTime,
    overWallTime,
    notStarted,          // no child process could be made
    failed,              // the work threw, crashed or ran out of memory
  };
  Ending ending = Ending::notStarted;
  std::string output;
};

// What the work may return at the most; a longer answer counts as a failure.
inline constexpr std::size_t kBoundedChildOutputLimit = 1 << 20;

BoundedChildResult runInBoundedChild(std::move_only_function<std::string()> work,
                                     const ChildBudget& budget);

}  // namespace netloom::platform
