#pragma once

// Display-filter activation, evaluation and clearing, serialised across every offline document
// and live capture in the process (never validation). Outermost of the engine's locks.

#include <mutex>

namespace vantler {

std::mutex& displayFilterLock();

}  // namespace vantler
