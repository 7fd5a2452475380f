/*
 * Tells cheaply whether a session still owns libwireshark: noteUse asks the session once and keeps
 * its activation, and lost() asks again only when the process-wide ownership generation has moved
 * since the last check, marking the watch lost if ownership or the activation changed. Without a
 * session noteUse does nothing and lost() stays false.
 */
#include "Vantler/Engine/WiresharkOwnershipWatch.hpp"

#include "Vantler/Dissection/WiresharkEpanSession.hpp"

namespace vantler {

void WiresharkOwnershipWatch::noteUse() {
  if (activation_ || lost_ || session_ == nullptr) return;
  std::uint64_t activation = 0;
  const std::uint64_t generation = WiresharkEpanSession::ownershipGeneration();
  if (session_->ownsWireshark(&activation)) {
    activation_ = activation;
    checkedGeneration_ = generation;
  } else {
    lost_ = true;
  }
}

bool WiresharkOwnershipWatch::lost() {
  if (lost_ || !activation_) return lost_;
  const std::uint64_t generation = WiresharkEpanSession::ownershipGeneration();
  if (generation == checkedGeneration_) return false;
  std::uint64_t activation = 0;
  if (!session_->ownsWireshark(&activation) || activation != *activation_)
    lost_ = true;
  else
    checkedGeneration_ = generation;
  return lost_;
}

}  // namespace vantler
