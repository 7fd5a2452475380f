#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/SerialQueue.hpp"
#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/CaptureFiles/LivePacketSource.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Engine/Live/LiveCaptureBackend.hpp"
#include "Vantler/Engine/Live/NativeLivePacketDiskStore.hpp"
#include "Vantler/Model/NativeDescriptors.hpp"

namespace vantler {

// A capture beside the main one, registered while its loop may still read. Whoever removes it
// from the state (its own loop, a detach, a stop, a tear-down) closes its source.
struct VNTLNativeAttachedCapture {
  std::shared_ptr<VNTLNativeLivePacketSource> source;
  std::shared_ptr<netloom::platform::SerialQueue> queue;
  std::string identifier;  // recorded in the capture's packets
  // Cleared, under the state lock, when the entry is removed: its loop's reader stops there.
  std::shared_ptr<std::atomic<bool>> registered;
};

// Everything that changes during a live capture, behind the native session's one lock.
struct VNTLNativeLiveSessionState {
  std::shared_ptr<VNTLNativeLiveCaptureHandle> handle;
  std::map<std::string, VNTLNativeAttachedCapture> attachedCaptures;  // sorted keys for health
  // Queues of attached captures that ended by themselves: their loops may still be reporting,
  // so a stop or tear-down waits for them too.
  std::vector<std::shared_ptr<netloom::platform::SerialQueue>> finishedAttachedQueues;
  VNTLNativeLiveSessionPhase phase = VNTLNativeLiveSessionPhase::ready;
  bool running = false;
  bool paused = false;
  std::uint64_t packetNumber = 1;
  std::unique_ptr<NativeLivePacketDiskStore> packetStore;
  std::uint64_t packetsReceived = 0;
  std::uint64_t packetsDropped = 0;
  std::uint64_t packetsDroppedByInterface = 0;
  std::int32_t liveLinkLayerType = 1;
  std::shared_ptr<WiresharkEpanSession> dissectionSession;
  bool hadWorkingDissectionSession = false;
  DNSTCPStreamParser dnsTCPStreamParser;
  std::optional<std::string> statusMessage;
  // Bumped by every start: a loop of an earlier run never touches this one, and phase reports
  // of an earlier run can be told apart by the owner.
  std::uint64_t runGeneration = 0;
  // Bumped by every start and clear: a packet numbered before it is dropped on its way, and
  // rows carry it so that the owner can drop late rows of the old numbering.
  std::uint64_t packetEpoch = 0;
  // Set for good by a tear-down: packets still waiting for their rows are dropped, nothing is
  // stored or started any more.
  bool tornDown = false;
};

}  // namespace vantler
