/*
 * Runs Wireshark's first dissection pass over observed packets one at a time, giving each new
 * packet the next 1-based frame number and recording which TCP or UDP stream it belongs to. During
 * dissection the TCP and UDP taps write each frame's stream into frameStreams and queue pending
 * frame updates; once the packet's frame is mapped to its identifier, those are turned into
 * packetStreams entries and queued stream index updates that callers collect with
 * CopyPendingStreamIndexUpdates. A stream identifier keeps the protocol tag (0 for TCP, 1 for UDP)
 * in its upper 32 bits and Wireshark's stream number in the lower 32. Observing and finishing take
 * the global Wireshark API lock, then the session lock. After FinishFirstPass frees the
 * dissectors, no new packet can be observed.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <epan/dissectors/packet-tcp.h>
#include <epan/dissectors/packet-udp.h>
#include <epan/proto.h>
#include <epan/tap.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

// Both reasons are stored in unavailableReason for the caller to report.
constexpr const char* kFrameNumberReason =
    "Wireshark requires a 32-bit frame number for dissection state.";
constexpr const char* kFinalizedReason =
    "Wireshark first-pass state is already finalized for this packet set.";

// Frames come in order, so a table mostly grows by one: the common case stays inline.
template <typename Values, typename Value>
void setForFrame(Values& values, std::uint32_t frame, Value value, Value absent) {
  // A size equal to frame appends the next slot (size 5, frame 5 pushes). A gap, e.g. size 3 and
  // frame 7, fills slots 3 to 6 with absent before writing slot 7; a smaller frame overwrites in
  // place.
  if (values.size() == frame) {
    values.push_back(value);
    return;
  }
  if (values.size() < frame) values.resize(frame + 1, absent);
  values[frame] = value;
}

void recordStreamFrameLocked(NetloomWiresharkSession& session, std::uint32_t frame,
                             std::uint64_t streamIdentifier) {
  // Frame 0 is never a real frame. An unchanged stream is skipped so the same update is not queued
  // twice.
  if (frame == 0) return;
  if (frame < session.frameStreams.size() && session.frameStreams[frame] == streamIdentifier)
    return;
  setForFrame(session.frameStreams, frame, streamIdentifier,
              NetloomWiresharkSession::kNoFrameStream);
  // Updates are kept by frame, because the frame's packet identifier is only mapped after
  // dissection succeeds.
  session.pendingFrameStreamUpdates.emplace_back(frame, streamIdentifier);
}

void recordStreamPacketLocked(NetloomWiresharkSession& session, const packet_info* pinfo,
                              std::uint64_t streamIdentifier) {
  // Dependent frames are given this packet's stream too, so every frame reassembled into it is
  // indexed with its stream.
  recordStreamFrameLocked(session, pinfo->num, streamIdentifier);
  // 4.0 keeps the frames a reassembled packet depends on as a list, not a set.
  for (GSList* item = pinfo->dependent_frames; item != nullptr; item = item->next)
    recordStreamFrameLocked(session, GPOINTER_TO_UINT(item->data), streamIdentifier);
}

// A packet cut short inside its TCP or UDP header never reaches the tap, although the dissector
// has already numbered its stream: take the number from the tree then.
void recordStreamFromTreeLocked(NetloomWiresharkSession& session, epan_dissect_t* dissector,
                                std::uint32_t frame, int tcpField, int udpField) {
  // Only used when the taps left the frame without a stream.
  if (frame < session.frameStreams.size() &&
      session.frameStreams[frame] != NetloomWiresharkSession::kNoFrameStream)
    return;
  proto_tree* tree = dissector->tree;
  if (tree == nullptr) return;
  // TCP is tried before UDP; a field of -1, passed for the tree-less dissector, is skipped. The
  // first value found wins, with the tag shifted up, e.g. UDP stream 7 gives (1 << 32) | 7.
  for (const auto& [field, protocol] : {std::pair{tcpField, 0ull}, std::pair{udpField, 1ull}}) {
    if (field < 0) continue;
    GPtrArray* found = proto_get_finfo_ptr_array(tree, field);
    if (found == nullptr || found->len == 0) continue;
    auto* info = static_cast<field_info*>(g_ptr_array_index(found, 0));
    recordStreamFrameLocked(session, frame, (protocol << 32) | fvalue_get_uinteger(&info->value));
    return;
  }
}

bool reachedProtocol(const packet_info& pinfo, int protocol) {
  // A negative protocol id or a packet without a layer list never matches.
  if (protocol < 0 || pinfo.layers == nullptr) return false;
  for (wmem_list_frame_t* layer = wmem_list_head(pinfo.layers); layer != nullptr;
       layer = wmem_list_frame_next(layer))
    if (GPOINTER_TO_INT(wmem_list_frame_data(layer)) == protocol) return true;
  return false;
}

void finalizeStreamIndexUpdatesLocked(NetloomWiresharkSession& session) {
  // Frames not yet mapped to a packet are dropped. An update is queued only when
  // packetStreams.insert accepts it, so the queue follows packetStreams.
  for (const auto& [frame, streamIdentifier] : session.pendingFrameStreamUpdates) {
    if (frame >= session.framePackets.size()) continue;
    const std::uint64_t packet = session.framePackets[frame];
    if (!session.packetStreams.insert(packet, streamIdentifier)) continue;
    session.pendingStreamIndexUpdates.push_back({packet, streamIdentifier});
  }
  session.pendingFrameStreamUpdates.clear();
}

// Whether the frame's stream reaches TLS for the first time (or the frame has no stream).
bool firstToReachTLSLocked(NetloomWiresharkSession& session, std::uint32_t frame) {
  // The protocol tag selects a per-protocol table and the low 32 bits the stream within it; a tag
  // with no table counts as first.
  const std::uint64_t stream = frame < session.frameStreams.size()
                                   ? session.frameStreams[frame]
                                   : NetloomWiresharkSession::kNoFrameStream;
  const std::uint64_t protocol = stream >> 32;
  if (protocol >= session.tlsStreams.size()) return true;
  std::vector<bool>& seen = session.tlsStreams[protocol];
  const auto index = static_cast<std::uint32_t>(stream);
  // Already seen returns false; otherwise the stream is marked so later frames of it return false.
  if (index < seen.size() && seen[index]) return false;
  setForFrame(seen, index, true, false);
  return true;
}

// A frame already dissected returns true without running again. Every failure returns false after
// setting unavailableReason or recording a critical exception.
bool appendFirstPassPacketLocked(NetloomWiresharkSession& session, const PacketContextView& view,
                                 std::uint32_t frameNumber) {
  if (session.epanSession == nullptr || !session.provider || session.provider->frames == nullptr)
    return false;
  if (frameNumber == 0) {
    session.unavailableReason = kFrameNumberReason;
    return false;
  }
  if (frameNumber < session.dissectedFrames.size() && session.dissectedFrames[frameNumber])
    return true;
  if (session.firstPassDissector == nullptr || session.firstPassFinished) {
    session.unavailableReason = kFinalizedReason;
    return false;
  }
  packet_provider_data& provider = *session.provider;
  MergeInterfaceMetadata(provider, view);
  WiresharkRecord record(view);
  if (!record.initialized) {
    session.unavailableReason = record.error;
    return false;
  }
  // Live sessions create summary columns once, so each packet's protocol and info text can be
  // kept; otherwise no column info is passed.
  if (session.isLive && !session.observationColumns) {
    session.observationColumns = std::make_unique<WiresharkColumnInfo>();
    session.observationColumns->setUpSummaryColumns();
  }
  WiresharkColumnInfo* columns = session.isLive ? session.observationColumns.get() : nullptr;
  column_info* columnInfo = columns != nullptr ? &columns->info : nullptr;
  const WiresharkRuntime& runtime = WiresharkRuntime::shared(nullptr);
  frame_data frame{};
  frame_data* stored = nullptr;
  // The follow listener's filter needs a tree while a follow is under way: 4.0 aborts otherwise.
  // (tap_listeners_require_dissection() is true for the index taps alone.)
  const bool cutShort =
      view.capturedLength < view.originalLength || activeFollowSession != nullptr;
  // The tree dissector is created on first need and reused. Besides the follow case, truncated
  // packets need it so recordStreamFromTreeLocked can read the stream field.
  if (cutShort && session.firstPassTreeDissector == nullptr) {
    epan_dissect_t* created = nullptr;
    epan_t* epan = session.epanSession;
    auto create = [&created, epan] { created = epan_dissect_new(epan, TRUE, FALSE); };
    if (auto failure = CatchWiresharkException("creating Wireshark first-pass dissector",
                                               std::nullopt, create)) {
      failWithCriticalExceptionLocked(session, std::move(*failure));
      return false;
    }
    session.firstPassTreeDissector = created;
  }
  epan_dissect_t* dissector = cutShort && session.firstPassTreeDissector
                                  ? session.firstPassTreeDissector
                                  : session.firstPassDissector;
  tvbuff_t* tvb = record.makeTvb(view);
  session.firstPassRunning = true;
  NetloomWiresharkSession* s = &session;
  wtap_rec* rec = &record.record;
  frame_data* local = &frame;
  // Stream fields are primed only on the tree dissector; -1 tells recordStreamFromTreeLocked to
  // skip that protocol.
  const int tcpField = dissector == session.firstPassTreeDissector ? runtime.tcpStreamField : -1;
  const int udpField = dissector == session.firstPassTreeDissector ? runtime.udpStreamField : -1;
  const int tlsProtocol = runtime.tlsProtocol;
  bool carriesTLS = false;
  auto dissect = [s, dissector, rec, local, tvb, columnInfo, &stored, frameNumber, tcpField,
                  udpField, tlsProtocol, &carriesTLS] {
    packet_provider_data* p = s->provider.get();
    // The session's cumulativeBytes is passed for both cumulative arguments.
    frame_data_init(local, frameNumber, rec, s->cumulativeBytes, s->cumulativeBytes);
    frame_data_set_before_dissect(local, &s->elapsedTime, &p->referenceFrame,
                                  p->previousDisplayedFrame);
    // If this frame became the reference frame, the provider would point at the local frame; it is
    // copied into the session so the pointer outlives this call.
    if (p->referenceFrame == local) {
      s->referenceFrameCopy = *local;
      p->referenceFrame = &s->referenceFrameCopy;
    }
    if (tcpField >= 0) epan_dissect_prime_with_hfid(dissector, tcpField);
    if (udpField >= 0) epan_dissect_prime_with_hfid(dissector, udpField);
    epan_dissect_run_with_taps(dissector, -1, rec, tvb, local, columnInfo);
    carriesTLS = reachedProtocol(dissector->pi, tlsProtocol);
    frame_data_set_after_dissect(local, &s->cumulativeBytes);
    // stored is the sequence's entry, used as the previous frame for the next packet.
    stored = frame_data_sequence_add(p->frames, local);
  };
  auto exception = CatchWiresharkException("running Wireshark first-pass dissection",
                                           view.packetIdentifier, dissect);
  if (!exception) {
    // Read before the reset below, which clears the tree.
    recordStreamFromTreeLocked(session, dissector, frameNumber, tcpField, udpField);
    if (columns != nullptr)
      session.lastObservedColumns = NetloomWiresharkSession::ObservedColumns{
          view.packetIdentifier, columns->protocolText(), columns->infoText()};
    auto reset = [dissector] { epan_dissect_reset(dissector); };
    exception = CatchWiresharkException("running Wireshark first-pass dissection",
                                        view.packetIdentifier, reset);
  }
  session.firstPassRunning = false;
  // Pending frame updates and columns from the failed packet are discarded so they never reach the
  // index.
  if (exception) {
    session.pendingFrameStreamUpdates.clear();
    session.lastObservedColumns.reset();
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return false;
  }
  // Updated only on success, so the next frame's timing uses the last stored frame.
  provider.previousDisplayedFrame = stored;
  provider.previousCapturedFrame = stored;
  setForFrame(session.dissectedFrames, frameNumber, true, false);
  // Only the first frame of each stream that reaches TLS is marked as its opening frame.
  if (carriesTLS && firstToReachTLSLocked(session, frameNumber))
    setForFrame(session.tlsOpeningFrames, frameNumber, true, false);
  return true;
}

}  // namespace

// Tap callback; calls outside the first pass (firstPassRunning false) are ignored. TCP stream
// numbers are used as they are, with tag 0.
tap_packet_status indexTCPPacket(void* tapData, packet_info* pinfo, epan_dissect_t*,
                                 const void* data, tap_flags_t) {
  auto* session = static_cast<NetloomWiresharkSession*>(tapData);
  const auto* header = static_cast<const tcp_info_t*>(data);
  if (session == nullptr || pinfo == nullptr || header == nullptr || !session->firstPassRunning)
    return TAP_PACKET_DONT_REDRAW;
  recordStreamPacketLocked(*session, pinfo, header->th_stream);
  return TAP_PACKET_DONT_REDRAW;
}

// followEmptyUDPDatagramLocked runs for every tapped datagram, in or out of the first pass; stream
// indexing only runs inside it, with tag 1 in the upper bits.
tap_packet_status indexUDPPacket(void* tapData, packet_info* pinfo, epan_dissect_t*,
                                 const void* data, tap_flags_t) {
  auto* owner = static_cast<NetloomWiresharkUDPTapOwner*>(tapData);
  const auto* header = static_cast<const e_udphdr*>(data);
  if (owner == nullptr || owner->session == nullptr || pinfo == nullptr || header == nullptr)
    return TAP_PACKET_DONT_REDRAW;
  followEmptyUDPDatagramLocked(*owner->session, pinfo, header->uh_stream, header->uh_ulen);
  if (owner->session->firstPassRunning)
    recordStreamPacketLocked(*owner->session, pinfo, (std::uint64_t{1} << 32) | header->uh_stream);
  return TAP_PACKET_DONT_REDRAW;
}

bool observePacketLocked(NetloomWiresharkSession& session, const PacketContextView& view) {
  if (session.isDisabled || !session.runtimeAvailable) return false;
  // A packet seen before is not dissected again; only the active session is ensured.
  if (session.packetFrames.contains(view.packetIdentifier))
    return ensureActiveSessionLocked(session);
  // Frame numbers must fit in 32 bits, so frame 4294967296 is refused.
  const std::uint64_t frameNumber = session.observedFrameCount + 1;
  if (frameNumber > 0xFFFFFFFFull) {
    session.unavailableReason = kFrameNumberReason;
    return false;
  }
  if (session.firstPassFinished) {
    session.unavailableReason = kFinalizedReason;
    return false;
  }
  if (!ensureActiveSessionLocked(session)) return false;
  const auto frame = static_cast<std::uint32_t>(frameNumber);
  if (!appendFirstPassPacketLocked(session, view, frame)) return false;
  // Count and maps change only after a successful append, so a failed packet leaves its frame
  // number to be reused.
  session.observedFrameCount += 1;
  session.packetFrames.insert(view.packetIdentifier, frame);
  // framePackets is set before finalizing, so the pending frame updates resolve to this packet's
  // identifier.
  setForFrame(session.framePackets, frame, view.packetIdentifier, std::uint64_t{0});
  finalizeStreamIndexUpdatesLocked(session);
  return true;
}

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

extern "C" {

bool NetloomWiresharkSessionObservePacket(NetloomWiresharkSession* session,
                                          const NetloomWiresharkPacketContext* context) {
  if (session == nullptr || context == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Critical exceptions from an earlier call are cleared first; queued stream index updates are
  // kept for CopyPendingStreamIndexUpdates.
  session->criticalExceptions.clear();
  return observePacketLocked(*session, ContextViewFromC(*context));
}

namespace {

bool observeKeepingStreamsLocked(NetloomWiresharkSession& session,
                                 const NetloomWiresharkPacketContext& context) {
  session.criticalExceptions.clear();
  const bool observed = observePacketLocked(session, ContextViewFromC(context));
  // The queued index updates are discarded after each observation while packetStreams keeps them,
  // so candidate lookups still work without anyone collecting updates.
  session.pendingStreamIndexUpdates.clear();
  return observed;
}

}  // namespace

bool NetloomWiresharkSessionObservePacketKeepingStreams(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context) {
  if (session == nullptr || context == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  return observeKeepingStreamsLocked(*session, *context);
}

size_t NetloomWiresharkSessionObservePacketsKeepingStreams(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* contexts, size_t count,
    NetloomWiresharkObservationRunGate goOn, void* goOnData) {
  // Returns how many contexts were handled, counting the one that failed or after which goOn said
  // stop: a failure at index 2 returns 3. count means all were observed.
  if (session == nullptr || contexts == nullptr || count == 0) return 0;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  for (size_t i = 0; i < count; ++i) {
    const bool observed = observeKeepingStreamsLocked(*session, contexts[i]);
    if (!observed || (goOn != nullptr && !goOn(goOnData, i))) return i + 1;
  }
  return count;
}

NetloomWiresharkStreamIndexResult* NetloomWiresharkSessionCopyPendingStreamIndexUpdates(
    NetloomWiresharkSession* session) {
  auto* result = static_cast<NetloomWiresharkStreamIndexResult*>(
      std::calloc(1, sizeof(NetloomWiresharkStreamIndexResult)));
  // Returns null only when the result itself cannot be allocated; a null session or nothing
  // pending gives an empty result. The caller releases it with
  // NetloomWiresharkStreamIndexResultDestroy.
  if (result == nullptr || session == nullptr) return result;
  std::lock_guard lock(session->mutex);
  auto& pending = session->pendingStreamIndexUpdates;
  if (pending.empty()) return result;
  result->updates = static_cast<NetloomWiresharkStreamIndexUpdate*>(
      std::calloc(pending.size(), sizeof(NetloomWiresharkStreamIndexUpdate)));
  // If the array cannot be allocated, the pending updates are kept for a later call and count
  // stays 0.
  if (result->updates == nullptr) return result;
  std::copy(pending.begin(), pending.end(), result->updates);
  result->count = pending.size();
  pending.clear();
  return result;
}

bool NetloomWiresharkSessionFinishFirstPass(NetloomWiresharkSession* session) {
  if (session == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  session->criticalExceptions.clear();
  // Calling it again returns true without further work.
  if (session->firstPassFinished) return true;
  if (!ensureActiveSessionLocked(*session)) return false;
  // Stops at the first dissector that fails to free, leaving firstPassFinished unset.
  for (epan_dissect_t** holder : {&session->firstPassDissector, &session->firstPassTreeDissector})
    if (auto exception =
            FreeEpanDissect(*holder, "freeing Wireshark first-pass dissector", std::nullopt)) {
      failWithCriticalExceptionLocked(*session, std::move(*exception));
      return false;
    }
  session->provider->previousDisplayedFrame = nullptr;
  session->provider->previousCapturedFrame = nullptr;
  session->firstPassFinished = true;
  return true;
}

bool NetloomWiresharkSessionCanFollowObservedPacket(NetloomWiresharkSession* session,
                                                    uint64_t packetIdentifier) {
  if (session == nullptr) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Needs both ownership of Wireshark and the packet having been observed.
  return ownsWiresharkLocked(*session) && session->packetFrames.contains(packetIdentifier);
}

bool NetloomWiresharkSessionCanFollowObservedPackets(NetloomWiresharkSession* session,
                                                     const uint64_t* packetIdentifiers,
                                                     size_t count) {
  // An empty list returns false.
  if (session == nullptr || packetIdentifiers == nullptr || count == 0) return false;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  if (!ownsWiresharkLocked(*session)) return false;
  return std::all_of(packetIdentifiers, packetIdentifiers + count,
                     [session](uint64_t id) { return session->packetFrames.contains(id); });
}

NetloomWiresharkFollowCandidateResult* NetloomWiresharkSessionCopyFollowStreamCandidates(
    NetloomWiresharkSession* session, uint64_t packetIdentifier, uint64_t maximumCount) {
  auto* result = static_cast<NetloomWiresharkFollowCandidateResult*>(
      std::calloc(1, sizeof(NetloomWiresharkFollowCandidateResult)));
  // Null only when the result cannot be allocated; every other failure sets error text and leaves
  // ok false.
  if (result == nullptr) return nullptr;
  if (session == nullptr || maximumCount == 0) {
    result->error = DuplicateText("The stream candidate request is invalid.");
    return result;
  }
  std::lock_guard lock(session->mutex);
  const std::uint64_t* found = session->packetStreams.find(packetIdentifier);
  if (found == nullptr) {
    result->error = DuplicateText("Select a TCP or UDP packet to follow its stream.");
    return result;
  }
  std::vector<std::uint64_t> members;
  // Every indexed packet is scanned, and those sharing the selected packet's stream are collected
  // and then sorted ascending.
  session->packetStreams.forEach([&](std::uint64_t packet, std::uint64_t stream) {
    if (stream == *found) members.push_back(packet);
  });
  if (members.size() > maximumCount) {
    result->error = DuplicateText("This stream exceeds the packet candidate safety limit.");
    return result;
  }
  std::sort(members.begin(), members.end());
  result->packetIdentifiers = static_cast<uint64_t*>(std::calloc(members.size(), sizeof(uint64_t)));
  if (result->packetIdentifiers == nullptr) {
    result->error = DuplicateText("Stream candidates could not be allocated.");
    return result;
  }
  std::copy(members.begin(), members.end(), result->packetIdentifiers);
  result->count = members.size();
  result->ok = true;
  return result;
}

void NetloomWiresharkStreamIndexResultDestroy(NetloomWiresharkStreamIndexResult* result) {
  // Both destroy functions accept null and free the arrays before the result itself.
  if (result == nullptr) return;
  std::free(result->updates);
  std::free(result);
}

void NetloomWiresharkFollowCandidateResultDestroy(NetloomWiresharkFollowCandidateResult* result) {
  if (result == nullptr) return;
  std::free(result->error);
  std::free(result->packetIdentifiers);
  std::free(result);
}

}  // extern "C"
