// A live capture's stop conditions: after a number of packet rows, or after a duration that
// keeps what is left across a pause.

#include <limits>

#include "Vantler/Engine/LiveCaptureSessionState.hpp"

namespace vantler {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped before conversion: a huge duration must not overflow the clock's units.
Clock::duration millisecondsAsDuration(std::uint64_t milliseconds) {
  // largest is half the clock's maximum span in milliseconds, which leaves headroom for the
  // Clock::now() + delay sum in scheduleDurationStop.
  constexpr auto largest = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count() / 2;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(milliseconds, static_cast<std::uint64_t>(largest))));
}

}  // namespace

// Any pending work item is cancelled first, so at most one duration stop is queued; the delay is
// the remainder saved by a pause if there is one, else the full duration.
void LiveCaptureSessionState::scheduleDurationStop() {
  if (!durationStopTimer) return;
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  std::uint64_t remaining = durationStopTimer->pausedRemainingMilliseconds.value_or(
      durationStopTimer->durationMilliseconds);
  // A zero remainder is raised to 1 ms, so the stop still goes through queue.after.
  if (remaining == 0) remaining = 1;
  const auto delay = millisecondsAsDuration(remaining);
  // The paused remainder is used up here; the next pause computes a fresh one from deadline.
  durationStopTimer->pausedRemainingMilliseconds.reset();
  durationStopTimer->deadline = Clock::now() + delay;
  // The weak pointer keeps a queued stop from holding the state alive, and the stop message gives
  // the configured duration, not the remainder that was waited.
  durationStopWorkItem = queue.after(delay, [weak = weak_from_this(), duration = durationStopTimer->durationMilliseconds] {
    if (auto state = weak.lock()) state->stopAfterDuration(duration);
  });
}

// Returns false when there is no timer or it has no deadline. The remainder is rounded up and is
// at least 1 ms: 1.2 ms left stores 2, and an overdue deadline stores 1.
bool LiveCaptureSessionState::pauseDurationStop() {
  if (!durationStopTimer || !durationStopTimer->deadline) return false;
  const auto left = *durationStopTimer->deadline - Clock::now();
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  durationStopTimer->deadline.reset();
  durationStopTimer->pausedRemainingMilliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(milliseconds, 1));
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  return true;
}

// With reset false, only the queued work item goes; the deadline and any paused remainder stay on
// the timer.
void LiveCaptureSessionState::cancelDurationStop(bool reset) {
  if (durationStopWorkItem) durationStopWorkItem->cancel();
  durationStopWorkItem.reset();
  if (reset && durationStopTimer) {
    durationStopTimer->deadline.reset();
    durationStopTimer->pausedRemainingMilliseconds.reset();
  }
}

// A timer firing after the phase has left starting, running or paused does nothing; a failed stop
// hands its error to eventBox.
void LiveCaptureSessionState::stopAfterDuration(std::uint64_t durationMilliseconds) {
  if (phase != LiveCaptureSessionPhase::starting && phase != LiveCaptureSessionPhase::running &&
      phase != LiveCaptureSessionPhase::paused) {
    return;
  }
  auto stopped = performStop("Capture stopped after " + std::to_string(durationMilliseconds) + " ms.");
  if (!stopped) eventBox.takeProtectedCompletion(stopped.error());
}

// With a limit of 100, the stop fires once activeRunPacketCount reaches 100; pending batched rows
// are flushed before performStop.
void LiveCaptureSessionState::checkPacketCountStop() {
  const auto* limit = std::get_if<CaptureStopCondition::PacketCount>(&stopCondition.condition);
  // One stop per run: rows queued past the limit do not stop the capture again.
  if (limit == nullptr || packetCountStopIssued || activeRunPacketCount < limit->count) return;
  packetCountStopIssued = true;
  flushPacketBatch();
  auto stopped = performStop("Capture stopped after reaching " + std::to_string(limit->count) + " packets.");
  if (!stopped) eventBox.takeProtectedCompletion(stopped.error());
}

}  // namespace vantler
