#pragma once

// Two documents working at once would take libwireshark from each other on every packet: each
// take-over starts a new epan session (memory kept for the life of the process, the first pass
// restarted mid-file, frame and stream numbers wrong). An operation notes its session's
// activation after its first successful observation and asks, before each later bridge call,
// whether another session has taken over since, without taking libwireshark back itself.

#include <cstdint>
#include <optional>

namespace vantler {

class WiresharkEpanSession;

class WiresharkOwnershipWatch {
 public:
  explicit WiresharkOwnershipWatch(WiresharkEpanSession* session) : session_(session) {}

  // After a successful bridge call: the first one notes the activation.
  void noteUse();
  // Whether another session took libwireshark after noteUse(); once lost, always lost.
  bool lost();

 private:
  WiresharkEpanSession* session_;
  std::optional<std::uint64_t> activation_;
  // The ownership generation before the last check that found libwireshark still ours: while it
  // stays, nothing can have been taken, and a load asks on every packet without a lock.
  std::uint64_t checkedGeneration_ = 0;
  bool lost_ = false;
};

}  // namespace vantler
