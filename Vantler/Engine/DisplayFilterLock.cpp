#include "Vantler/Engine/DisplayFilterLock.hpp"

namespace vantler {

std::mutex& displayFilterLock() {
  static std::mutex* lock = new std::mutex();  // lives for the process
  return *lock;
}

}  // namespace vantler
