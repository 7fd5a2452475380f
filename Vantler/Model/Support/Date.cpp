/*
 * Reads the system clock and returns its time since epoch as fractional seconds.
 */
#include "Vantler/Model/Support/Date.hpp"

#include <chrono>

namespace vantler {

Date Date::now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return Date{std::chrono::duration<double>(since).count()};
}

}  // namespace vantler
