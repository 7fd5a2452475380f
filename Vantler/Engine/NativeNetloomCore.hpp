#pragma once

// The framework's front door. Every asynchronous operation runs on the core's one serial worker
// queue, in submission order, and calls its completion there (never on the caller's thread):
// a long offline open delays the calls after it. The core keeps no per-capture state; the
// objects it hands out own their queues and state and do not depend on it.
//
// The engine has two rooms, Offline/ and Live/, with the same four layers each; what both use
// (this core, interface enumeration, the descriptor builders, the event box, the ownership
// watch, the packet-context converters, the display-filter lock) sits beside this file.
//
//   layer           offline document                  live capture
//   public face     NativeOfflineCaptureDocument      NativeLiveCaptureSession
//   queue state     OfflineCaptureDocumentState       LiveCaptureSessionState
//   native engine   VNTLNativeOfflineDocument         VNTLNativeLiveSession
//   locked state    VNTLNativeOfflineDocumentState    VNTLNativeLiveSessionState
//
// The face hops onto its state's queues; the queue state owns the native engine, whose one lock
// guards the locked state. Beside them work OfflineLoadPasses, OfflineRowWorker and
// OfflineRecordSummary (a load's passes and rows), and LiveCaptureLoop, NativeLivePacketDiskStore
// and LiveCaptureBackend (a capture's loops, stored packets and devices).
//
// A host opens, watches and loads a document:
//
//   auto core = NativeNetloomCore::create();
//   core->openOfflineCaptureDocument(*FileURL::fromPath(path), [](auto opened) {
//     if (!opened) return;  // opened.error().message says why
//     auto document = *opened;  // the file is read; nothing is dissected until open()
//     document->setEventHandler([](PacketIngestEventResult event) { /* batches, progress */ });
//     document->open([document](CoreResult<PacketSummaryArray> rows) { /* every row */ });
//   });
//
// Threads. Every queue is serial; each completion and event runs on the queue that did the work.
//   core worker "NativeNetloomCore"   listing, filter checks, a capture's creation, a whole open
//   offline ".state"                  decisions, inspection, filters, save, export, a load's ends
//   offline ".load"                   a load's passes, with its batches and progress events
//   offline row worker                a load's rows, beside its second pass (OfflineRowWorker)
//   offline ".follow"                 stream following
//   live "NativeLiveCaptureSession"   every operation, native report, timer and event
//   live ".follow"                    stream following
//   live ".capture" (".capture.KEY")  a loop's rows: the main loop's (an attached capture's)
//   a loop's reader thread            reads, filters, numbers and stores frames
// and, for moments, a thread that starts libwireshark while the first file is read, and one that
// frees a large released document's rows.
//
// Locks, outermost first; a thread holding one takes only those below it:
//   1. displayFilterLock()            one per process: a filter's activation, evaluation, clearing
//   2. a native engine's state lock   the offline stateLock(), the live session's state: held
//                                     across libwireshark (a record, a run of records, a packet's
//                                     row, a packet service); a loop's reader only ever tries it
//   3. a live loop's pipeline lock    its unnumbered frames and stored packets, for moments
//   4. libwireshark's process-wide mutex, then a bridge session's (inside WiresharkEpanSession;
//      a hand-over between two sessions takes both of theirs in address order)
// Leaves, under which nothing else is taken: the event box's lock, the offline boxes
// (LockedValueBox), the live redissection generation, the follow coordinator's lock, the row
// worker's queue lock, a packet source's lifetime lock (LibpcapPacketSource, only to break or
// close it). A live reader's checks before each read come from atomics written under lock 2.
// No completion, event or handler is called with a lock held, except a live redissection's batch
// handler, which only collects, and the cancellation tests, which must only read a flag.
//
// A host that blocks inside a completion waiting for another call of the same core deadlocks:
// that call cannot start until the completion returns.
//
// A host may release anything and quit at any moment. Releasing the core costs nothing: work
// already submitted keeps it and still completes. Returning from main is safe whatever the host
// still holds (documents, captures, loads under way on the engine's threads): once the process
// exits, the engine's threads no longer enter libwireshark (their packets get built-in rows, and
// nothing more is logged), exit waits for a call already inside it (ten seconds at most), and
// only then may the libraries that libwireshark uses clean up after themselves. libwireshark
// itself is cleaned up only when no document or capture is left, and otherwise left to the
// system, so the process exits with the host's own status and its output flushed.

#include <memory>

#include "Platform/SerialQueue.hpp"
#include "Vantler/Model/ProviderProtocols.hpp"

namespace vantler {

// The engine object behind the core: it has no state and nothing reads it, kept as the
// host-facing shape of the core.
class VNTLNativeCore final {};

class NativeNetloomCore final : public NetloomCoreProviding,
                                public std::enable_shared_from_this<NativeNetloomCore> {
 public:
  static std::shared_ptr<NativeNetloomCore> create();

  void listInterfaces(Completion<std::vector<CaptureInterfaceSummary>> completion) override;
  void validateCaptureFilter(std::string expression,
                             ValueCompletion<CaptureFilterValidation> completion) override;
  void validateDisplayFilter(std::string expression,
                             ValueCompletion<DisplayFilterValidation> completion) override;
  std::expected<CaptureOptions, NetloomCoreError> validateCaptureOptions(
      const CaptureOptions& options,
      const std::optional<CaptureInterfaceSummary>& interface) const override;
  void makeLiveCaptureSession(
      std::string interfaceID, CaptureOptions options,
      Completion<std::shared_ptr<LiveCaptureSessionProviding>> completion) override;
  std::vector<CaptureFileFormat> supportedOfflineFormats() const override;
  void openOfflineCaptureDocument(
      FileURL url, Completion<std::shared_ptr<OfflineCaptureDocumentProviding>> completion) override;
  void loadPacketSummaries(FileURL url, Completion<PacketSummaryArray> completion) override;

  // The sorted interface list, as listInterfaces gives it; runs on the calling thread.
  CoreResult<std::vector<CaptureInterfaceSummary>> listNativeInterfaces() const;

 private:
  NativeNetloomCore();
  CoreResult<std::shared_ptr<LiveCaptureSessionProviding>> makeLiveCaptureSessionOnWorker(
      const std::string& interfaceID, const CaptureOptions& options) const;

  const std::unique_ptr<VNTLNativeCore> nativeCore_;
  const std::unique_ptr<netloom::platform::SerialQueue> workerQueue_;
  // Never set: libwireshark is on for every document and capture the core makes; named so that
  // the factories say what they pass.
  const bool disablesWiresharkForOfflineDocuments_ = false;
  const bool disablesWiresharkForLiveSessions_ = false;
};

}  // namespace vantler
