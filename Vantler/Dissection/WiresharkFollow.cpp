/*
 * Follows one TCP or UDP stream through libwireshark's follow tap in three calls. Begin picks the
 * stream from a selected packet and registers a tap listener filtered to it. Process redissects
 * each stream packet, so the follower's tap handler prepends records to the follow_info_t payload
 * list. Finish removes the listener and copies the kept records into a calloc'd C result. Only one
 * session may follow at a time, tracked by activeFollowSession, because tap listeners are
 * process-wide. The payload list is newest-first, and lastPayloadNode marks its head as it stood
 * after the previous packet, so each step touches only records added since then.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <epan/address.h>
#include <epan/proto.h>
#include <epan/tap.h>
#include <epan/to_str.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

// The session whose listener is registered, or null. Begin refuses while another session holds it,
// and reset clears it only when it points at the session being reset.
NetloomWiresharkSession* activeFollowSession = nullptr;

namespace {

// Reasons stored in unavailableReason when a step cannot go on.
constexpr const char* kNotOwner =
    "Wireshark details are no longer active for this capture. Reload it before following a "
    "stream.";
constexpr const char* kAnotherFollow = "Another stream is already being reassembled.";
constexpr const char* kSelectStream = "Select a TCP or UDP packet to follow its stream.";
constexpr const char* kNotActive = "The stream reassembly is not active.";
constexpr const char* kInvalidRequest = "The stream reassembly request is invalid.";
// Operation texts handed to the exception wrappers to describe where a failure happened.
constexpr const char* kListenerOperation = "removing Wireshark stream follow listener";
constexpr const char* kFreeSelector = "freeing Wireshark stream follow selector";
constexpr const char* kFreeDissector = "freeing Wireshark stream follow dissector";
// Value of the high 32 bits of a packetStreams entry that selects UDP; any other value is followed
// as TCP.
constexpr std::uint32_t kUDP = 1;

// Frees the record's byte array together with its contents, then the record; a null record is
// ignored.
void freeFollowRecord(follow_record_t* record) {
  if (record == nullptr) return;
  if (record->data != nullptr) g_byte_array_free(record->data, TRUE);
  g_free(record);
}

// Server-to-client keeps server records, client-to-server keeps client records, and any other
// direction keeps everything.
bool directionKeeps(NetloomWiresharkFollowDirection direction, bool isServer) {
  if (direction == NetloomWiresharkFollowServerToClient) return isServer;
  if (direction == NetloomWiresharkFollowClientToServer) return !isServer;
  return true;
}

// A packet is from the client only when both its source address and its source port match the
// client stored in info.
bool isSender(const follow_info_t& info, const packet_info& pinfo) {
  return addresses_equal(&info.client_ip, &pinfo.src) && info.client_port == pinfo.srcport;
}

// Records of the excluded side are deleted as soon as they appear, so they never take memory.
void discardExcludedNewestFollowPayloadLocked(NetloomWiresharkSession& session,
                                              NetloomWiresharkFollowDirection direction) {
  follow_info_t* info = session.follow.info;
  if (direction == NetloomWiresharkFollowBothDirections || info == nullptr) return;
  GList* node = info->payload;
  // Records are prepended, so the nodes in front of lastPayloadNode are exactly those added since
  // the last processed packet; older ones were filtered already.
  while (node != nullptr && node != session.follow.lastPayloadNode) {
    GList* next = node->next;
    auto* record = static_cast<follow_record_t*>(node->data);
    if (record != nullptr && !directionKeeps(direction, record->is_server)) {
      freeFollowRecord(record);
      // g_list_delete_link returns the new head, so payload stays right when the deleted node was
      // the head; next was saved first because this node is gone now.
      info->payload = g_list_delete_link(info->payload, node);
    }
    node = next;
  }
}

// Forwards to Wireshark's follow handler only while processFollowPacketLocked has tapEnabled set,
// so packets dissected for other reasons add nothing.
tap_packet_status followStreamPacket(void* tapData, packet_info* pinfo, epan_dissect_t* edt,
                                     const void* data, tap_flags_t flags) {
  auto* context = static_cast<NetloomWiresharkFollowTapContext*>(tapData);
  if (context == nullptr || context->session == nullptr || pinfo == nullptr)
    return TAP_PACKET_DONT_REDRAW;
  NetloomWiresharkSession& session = *context->session;
  NetloomWiresharkFollowState& follow = session.follow;
  if (!follow.tapEnabled || follow.info == nullptr || follow.follower == nullptr)
    return TAP_PACKET_DONT_REDRAW;
  follow_info_t* info = follow.info;
  // A real client port 0 would make the handler take every datagram's sender as the client.
  const bool portSetAside = follow.protocol == kUDP && follow.clientRecorded && info->client_port == 0;
  // 0xFFFFFFFF matches no 16-bit source port, so the handler's client test fails for every
  // datagram; the sides are recomputed below from the stored address and port 0.
  if (portSetAside) info->client_port = 0xFFFFFFFFu;
  // Nodes found in front of this head after the call are the ones the handler just prepended.
  GList* headBefore = info->payload;
  const tap_packet_status status =
      get_follow_tap_handler(follow.follower)(info, pinfo, edt, data, flags);
  if (portSetAside) {
    info->client_port = 0;
    // Only the records this call added, and only here: elsewhere the handler's side is right.
    for (GList* node = info->payload; node != nullptr && node != headBefore; node = node->next)
      if (auto* record = static_cast<follow_record_t*>(node->data))
        record->is_server = !isSender(*info, *pinfo);
  }
  // From the first tapped packet on, client and server are known, so later UDP calls may set a
  // zero port aside.
  follow.clientRecorded = true;
  discardExcludedNewestFollowPayloadLocked(session, context->direction);
  return status;
}

// Returns the follow to idle without removing the tap listener, so callers remove it first. The
// tap context is deleted, and the info is released through follow_info_free.
void resetFollowStateLocked(NetloomWiresharkSession& session) {
  NetloomWiresharkFollowState& follow = session.follow;
  follow.following = false;
  follow.tapEnabled = false;
  delete std::exchange(follow.tapContext, nullptr);
  if (activeFollowSession == &session) activeFollowSession = nullptr;
  if (follow_info_t* info = std::exchange(follow.info, nullptr)) follow_info_free(info);
  follow.previousFrame = nullptr;
  follow.follower = nullptr;
  follow.referenceFrame = nullptr;
  follow.referenceFrameCopy = frame_data{};
  follow.elapsedTime = nstime_t{};
  follow.truncated = false;
  follow.recordCount = 0;
  follow.clientRecorded = false;
  follow.payloadBytes = 0;
  follow.lastPayloadNode = nullptr;
}

// Runs the removal under CatchWiresharkException so a libwireshark exception comes back as a
// value; an empty optional means success.
std::optional<WiresharkCriticalException> removeFollowListenerLocked(
    NetloomWiresharkSession& session) {
  NetloomWiresharkFollowTapContext* tapContext = session.follow.tapContext;
  auto body = [tapContext] { remove_tap_listener(tapContext); };
  return CatchWiresharkException(kListenerOperation, std::nullopt, body);
}

// known tells an identifier missing from the snapshot apart from one whose frame_data cannot be
// found; both give null.
frame_data* followFrameLocked(NetloomWiresharkSession& session, std::uint64_t packetIdentifier,
                              bool& known) {
  const std::uint32_t* found = session.packetFrames.find(packetIdentifier);
  known = found != nullptr;
  if (!known || !session.provider || session.provider->frames == nullptr) return nullptr;
  return frame_data_sequence_find(session.provider->frames, *found);
}

// Result of the selection dissection: whether the follow protocol is among the packet's layers,
// the stream's filter (freed with g_free), and the stream index.
struct Selection {
  bool protocolPresent = false;
  gchar* filter = nullptr;
  guint stream = 0;
};

bool beginFollowLocked(NetloomWiresharkSession& session, const PacketContextView& view,
                       NetloomWiresharkFollowDirection direction) {
  session.criticalExceptions.clear();
  // Cancelling first also drops a follow this session already had, so everything below starts from
  // zeroed state.
  cancelFollowLocked(session);
  NetloomWiresharkFollowState& follow = session.follow;
  if (!ownsWiresharkLocked(session)) {
    session.unavailableReason = kNotOwner;
    return false;
  }
  // Only one session may hold the process-wide tap at once.
  if (activeFollowSession != nullptr && activeFollowSession != &session) {
    session.unavailableReason = kAnotherFollow;
    return false;
  }
  const std::uint64_t* stream = session.packetStreams.find(view.packetIdentifier);
  if (stream == nullptr) {
    session.unavailableReason = kSelectStream;
    return false;
  }
  // The stream entry carries the protocol in its high 32 bits.
  follow.protocol = static_cast<std::uint32_t>((*stream) >> 32);
  register_follow_t* follower = get_follow_by_name(follow.protocol == kUDP ? "UDP" : "TCP");
  if (follower == nullptr) {
    session.unavailableReason = "Wireshark stream following is unavailable.";
    return false;
  }
  bool known = false;
  frame_data* frame = followFrameLocked(session, view.packetIdentifier, known);
  if (!known) {
    session.unavailableReason = "The selected packet is not present in the stream snapshot.";
    return false;
  }
  if (frame == nullptr) {
    session.unavailableReason = "Wireshark frame state is unavailable for the selected packet.";
    return false;
  }
  MergeInterfaceMetadata(*session.provider, view);
  WiresharkRecord record(view);
  if (!record.initialized) {
    session.unavailableReason = record.error;
    return false;
  }

  epan_dissect_t* selector = nullptr;
  epan_t* epan = session.epanSession;
  auto create = [&selector, epan] { selector = epan_dissect_new(epan, TRUE, TRUE); };
  if (auto exception =
          CatchWiresharkException("creating Wireshark stream follow selector", std::nullopt, create)) {
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return false;
  }
  if (selector == nullptr) {
    session.unavailableReason = "Wireshark could not allocate the stream selector.";
    return false;
  }

  Selection selection;
  tvbuff_t* tvb = record.makeTvb(view);
  wtap_rec* rec = &record.record;
  Selection* out = &selection;
  auto select = [selector, rec, tvb, frame, follower, out] {
    nstime_t elapsed{};
    const frame_data* reference = nullptr;
    // A local clock and reference are used, so selecting leaves the follow's own timing state
    // untouched.
    frame_data_set_before_dissect(frame, &elapsed, &reference, nullptr);
    epan_dissect_run(selector, -1, rec, tvb, frame, nullptr);
    // cum_bytes minus pkt_len, clamped at zero, is the total before this frame. Handing that back
    // keeps the frame's cumulative count as it was: 500 with a 60-byte frame passes 440.
    guint32 running = frame->cum_bytes >= frame->pkt_len ? frame->cum_bytes - frame->pkt_len : 0;
    frame_data_set_after_dissect(frame, &running);
    const char* name = proto_get_protocol_filter_name(get_follow_proto_id(follower));
    out->protocolPresent = proto_is_frame_protocol(selector->pi.layers, name);
    if (out->protocolPresent) {
      guint subStream = 0;
      // The follower's conversation function returns a display filter for the stream and writes
      // its index; the substream value is not kept.
      out->filter = get_follow_conv_func(follower)(selector, &selector->pi, &out->stream, &subStream);
    }
    // Reset inside the guarded lambda, so an exception here is caught too.
    epan_dissect_reset(selector);
  };
  if (auto exception =
          CatchWiresharkException("selecting Wireshark stream", view.packetIdentifier, select)) {
    // The filter may already exist when the exception came after the conversation call.
    g_free(selection.filter);
    (void)FreeEpanDissect(selector, kFreeSelector, std::nullopt);
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return false;
  }
  // Freeing the selector can throw as well and is handled as critical, like the run.
  if (auto exception = FreeEpanDissect(selector, kFreeSelector, std::nullopt)) {
    g_free(selection.filter);
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return false;
  }
  // No follow-protocol layer, or an empty filter, means the packet is not part of a followable
  // stream.
  if (!selection.protocolPresent || selection.filter == nullptr || selection.filter[0] == '\0') {
    g_free(selection.filter);
    session.unavailableReason = kSelectStream;
    return false;
  }
  follow.streamIndex = selection.stream;

  // Zeroed, so every pointer and list in the info starts empty.
  auto* info = static_cast<follow_info_t*>(g_try_malloc0(sizeof(follow_info_t)));
  if (info == nullptr) {
    g_free(selection.filter);
    session.unavailableReason = "Stream follower state could not be allocated.";
    return false;
  }
  // Both hosts and no substream: direction is applied per record by directionKeeps.
  info->show_stream = BOTH_HOSTS;
  info->substream_id = SUBSTREAM_UNUSED;
  info->filter_out_filter = selection.filter;  // the info owns it from here
  // nothrow new turns allocation failure into a reason instead of an exception.
  auto* tapContext = new (std::nothrow) NetloomWiresharkFollowTapContext{&session, direction};
  if (tapContext == nullptr) {
    follow_info_free(info);
    session.unavailableReason = "Stream tap context could not be allocated.";
    return false;
  }
  // The stream's filter restricts the listener, so only that stream's packets reach
  // followStreamPacket; a returned GString carries the failure message.
  GString* error = register_tap_listener(get_follow_tap_string(follower), tapContext,
                                         info->filter_out_filter, 0, nullptr, followStreamPacket,
                                         nullptr, nullptr);
  if (error != nullptr) {
    session.unavailableReason = error->len > 0
                                    ? std::string(error->str, error->len)
                                    : "Wireshark could not register the stream follow listener.";
    g_string_free(error, TRUE);
    delete tapContext;
    follow_info_free(info);
    return false;
  }
  // State is published only after every step succeeded, so the failure paths have nothing to undo.
  follow.info = info;
  follow.tapContext = tapContext;
  follow.follower = follower;
  // The cancel at the start left the frames, clock and counters zeroed.
  follow.following = true;
  activeFollowSession = &session;
  return true;
}

// The flag, a live info and this session holding activeFollowSession must all agree.
bool isFollowingLocked(const NetloomWiresharkSession& session) {
  return session.follow.following && session.follow.info != nullptr &&
         activeFollowSession == &session;
}

// Returns -1 with unavailableReason set on failure, 1 once kept records exceed either limit
// (truncated is set and the follow stays active), and 0 otherwise. previousFrame hands the last
// processed frame to frame_data_set_before_dissect.
std::int32_t processFollowPacketLocked(NetloomWiresharkSession& session,
                                       const PacketContextView& view,
                                       std::uint64_t maximumPayloadBytes,
                                       std::uint64_t maximumRecordCount,
                                       NetloomWiresharkFollowDirection direction) {
  NetloomWiresharkFollowState& follow = session.follow;
  if (!isFollowingLocked(session)) {
    session.unavailableReason = kNotActive;
    return -1;
  }
  bool known = false;
  frame_data* frame = followFrameLocked(session, view.packetIdentifier, known);
  if (!known) {
    session.unavailableReason = "A stream packet is missing from the Wireshark snapshot.";
    return -1;
  }
  if (frame == nullptr) {
    session.unavailableReason = "Wireshark frame state is unavailable while following the stream.";
    return -1;
  }
  MergeInterfaceMetadata(*session.provider, view);
  WiresharkRecord record(view);
  if (!record.initialized) {
    session.unavailableReason = record.error;
    return -1;
  }
  epan_dissect_t* dissector = nullptr;
  epan_t* epan = session.epanSession;
  auto create = [&dissector, epan] {
    // The tree is built only if the registered tap listeners require one; no visible tree is asked
    // for.
    dissector = epan_dissect_new(epan, tap_listeners_require_dissection(), FALSE);
  };
  if (auto exception = CatchWiresharkException("creating Wireshark stream follow dissector",
                                               std::nullopt, create)) {
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return -1;
  }
  if (dissector == nullptr) {
    session.unavailableReason = "Wireshark could not allocate a stream follow dissector.";
    return -1;
  }

  tvbuff_t* tvb = record.makeTvb(view);
  wtap_rec* rec = &record.record;
  NetloomWiresharkFollowState* state = &follow;
  auto reassemble = [state, dissector, rec, tvb, frame] {
    // Set inside the guarded lambda, so the tap callback records only during this run.
    state->tapEnabled = true;
    frame_data_set_before_dissect(frame, &state->elapsedTime, &state->referenceFrame,
                                  state->previousFrame);
    // When this frame becomes the time reference, the reference is redirected to a copy held in
    // the follow state, and later packets read it from there.
    if (state->referenceFrame == frame) {
      state->referenceFrameCopy = *frame;
      state->referenceFrame = &state->referenceFrameCopy;
    }
    epan_dissect_run_with_taps(dissector, -1, rec, tvb, frame, nullptr);
    guint32 running = frame->cum_bytes >= frame->pkt_len ? frame->cum_bytes - frame->pkt_len : 0;
    frame_data_set_after_dissect(frame, &running);
    epan_dissect_reset(dissector);
  };
  auto exception =
      CatchWiresharkException("reassembling Wireshark stream", view.packetIdentifier, reassemble);
  // Cleared on every path, an exception included, so no later dissection feeds the follow.
  follow.tapEnabled = false;
  if (exception) {
    (void)FreeEpanDissect(dissector, kFreeDissector, std::nullopt);
    failWithCriticalExceptionLocked(session, std::move(*exception));
    return -1;
  }
  // Set only after a successful run, so a failed packet never becomes the previous frame.
  follow.previousFrame = frame;
  if (auto failure = FreeEpanDissect(dissector, kFreeDissector, std::nullopt)) {
    failWithCriticalExceptionLocked(session, std::move(*failure));
    return -1;
  }

  // Counts only records this packet added, and only of the kept direction. A zero-length TCP
  // record adds no record, while an empty UDP datagram counts as one.
  for (GList* node = follow.info->payload; node != nullptr && node != follow.lastPayloadNode;
       node = node->next) {
    const auto* record = static_cast<const follow_record_t*>(node->data);
    if (record == nullptr || record->data == nullptr) continue;
    if (!directionKeeps(direction, record->is_server)) continue;
    follow.payloadBytes += record->data->len;
    if (record->data->len != 0 || follow.protocol == kUDP) follow.recordCount += 1;
  }
  // Moving the marker to the current head makes the next packet, its discard pass and this loop
  // skip what is already counted.
  follow.lastPayloadNode = follow.info->payload;
  // With limits of 1000 bytes and 10 records, 1200 kept bytes return 1.
  if (follow.payloadBytes > maximumPayloadBytes || follow.recordCount > maximumRecordCount) {
    follow.truncated = true;
    return 1;
  }
  return 0;
}

// Formats into a zeroed 256-byte buffer and returns a DuplicateText copy, or null when nothing was
// written.
char* printableAddress(const address& value) {
  char buffer[256] = {};
  address_to_str_buf(&value, buffer, sizeof buffer);
  return buffer[0] != '\0' ? DuplicateText(buffer) : nullptr;
}

// The result so far is kept; the follow is abandoned.
NetloomWiresharkFollowResult* failFinishLocked(NetloomWiresharkSession& session,
                                               NetloomWiresharkFollowResult* result,
                                               const char* error) {
  // Any earlier error text is freed before it is replaced; the caller still owns result after the
  // cancel.
  std::free(result->error);
  result->error = DuplicateText(error);
  result->ok = false;
  cancelFollowLocked(session);
  return result;
}

// Consumes the follow: every path ends with the state reset, and the caller owns the result even
// when ok is false. It is null only when the result itself cannot be allocated.
NetloomWiresharkFollowResult* finishFollowLocked(NetloomWiresharkSession& session,
                                                 std::uint64_t maximumPayloadBytes,
                                                 std::uint64_t maximumRecordCount,
                                                 NetloomWiresharkFollowDirection direction) {
  auto* result = static_cast<NetloomWiresharkFollowResult*>(
      std::calloc(1, sizeof(NetloomWiresharkFollowResult)));
  if (result == nullptr) {
    cancelFollowLocked(session);
    return nullptr;
  }
  NetloomWiresharkFollowState& follow = session.follow;
  if (!isFollowingLocked(session)) return failFinishLocked(session, result, kNotActive);

  // The listener goes first, so no tap callback can touch the info while it is copied.
  auto removal = removeFollowListenerLocked(session);
  follow.following = false;
  follow.tapEnabled = false;
  delete std::exchange(follow.tapContext, nullptr);
  activeFollowSession = nullptr;
  // A removal failure is recorded as critical; the result carries its reason and no records.
  if (removal) {
    result->error = DuplicateText(removal->reason);
    recordCriticalExceptionLocked(session, std::move(*removal), true);
    resetFollowStateLocked(session);
    return result;
  }

  const follow_info_t& info = *follow.info;
  result->protocol = static_cast<std::int32_t>(follow.protocol);
  result->clientAddress = printableAddress(info.client_ip);
  result->serverAddress = printableAddress(info.server_ip);
  // Ports are clamped to fit 16 bits.
  result->clientPort = static_cast<std::uint16_t>(std::min<guint>(info.client_port, 0xFFFF));
  result->serverPort = static_cast<std::uint16_t>(std::min<guint>(info.server_port, 0xFFFF));

  const bool udp = follow.protocol == kUDP;
  std::uint64_t eligible = 0;
  // Byte totals cover every remaining record of either side. eligible counts only records the
  // direction keeps, skipping empty TCP records.
  for (GList* node = info.payload; node != nullptr; node = node->next) {
    const auto* record = static_cast<const follow_record_t*>(node->data);
    if (record == nullptr || record->data == nullptr) continue;
    (record->is_server ? result->serverByteCount : result->clientByteCount) += record->data->len;
    if ((record->data->len != 0 || udp) && directionKeeps(direction, record->is_server))
      eligible += 1;
  }
  // With 25 eligible records and a maximum of 10, ten entries are allocated and the result is
  // flagged truncated.
  const std::uint64_t wanted = std::min(maximumRecordCount, eligible);
  result->truncated = follow.truncated || eligible > maximumRecordCount ||
                      follow.payloadBytes > maximumPayloadBytes;
  if (wanted > 0) {
    result->records = static_cast<NetloomWiresharkFollowRecord*>(
        std::calloc(wanted, sizeof(NetloomWiresharkFollowRecord)));
    if (result->records == nullptr)
      return failFinishLocked(session, result, "Stream output could not be allocated.");
  }

  std::uint64_t written = 0;
  std::uint64_t allowance = maximumPayloadBytes;
  // From the tail, the walk runs from the oldest record to the newest, so output is in capture
  // order and the byte allowance goes to the earliest records first.
  for (GList* node = g_list_last(info.payload); node != nullptr && written < wanted;
       node = node->prev) {
    const auto* record = static_cast<const follow_record_t*>(node->data);
    if (record == nullptr || record->data == nullptr) continue;
    const std::uint64_t length = record->data->len;
    if ((length == 0 && !udp) || !directionKeeps(direction, record->is_server)) continue;
    // Once the allowance is spent, an empty UDP record is still listed, but the first record with
    // payload ends the loop.
    if (length > 0 && allowance == 0) break;
    NetloomWiresharkFollowRecord& out = result->records[written];
    out.isServer = record->is_server;
    // framePackets maps a frame number back to its packet identifier; a number past the map is
    // passed through unchanged.
    out.packetIdentifier = record->packet_num < session.framePackets.size()
                               ? session.framePackets[record->packet_num]
                               : record->packet_num;
    out.sequenceNumber = udp ? 0 : record->seq;
    out.timestampSeconds = static_cast<std::int64_t>(record->abs_ts.secs);
    out.timestampNanoseconds = record->abs_ts.nsecs;
    // With an allowance of 100 and records of 60 and 70 bytes, 60 and then 40 bytes are copied,
    // and the second record marks the result truncated.
    const std::uint64_t copied = std::min(allowance, length);
    if (copied > 0) {
      out.payload = static_cast<std::uint8_t*>(std::malloc(copied));
      if (out.payload == nullptr) {
        // recordCount is set to the entries written, so the destroy function frees only their
        // payloads.
        result->recordCount = written;
        return failFinishLocked(session, result, "Stream payload could not be allocated.");
      }
      std::memcpy(out.payload, record->data->data, copied);
    }
    out.payloadLength = copied;
    if (copied < length) result->truncated = true;
    allowance -= copied;
    ++written;
  }
  result->recordCount = written;
  result->ok = true;
  resetFollowStateLocked(session);
  return result;
}

}  // namespace

// The listener is removed only while following with a registered context. A removal failure is
// recorded, and the state is reset either way.
void cancelFollowLocked(NetloomWiresharkSession& session) {
  if (session.follow.following && session.follow.tapContext != nullptr)
    if (auto exception = removeFollowListenerLocked(session))
      recordCriticalExceptionLocked(session, std::move(*exception), false);
  resetFollowStateLocked(session);
}

// Adds a record for a UDP datagram whose length field is 8, the header alone, so it carries no
// payload. This happens only while a UDP follow of that stream index is being tapped. If no client
// is stored yet, the datagram's source becomes the client.
void followEmptyUDPDatagramLocked(NetloomWiresharkSession& session, const packet_info* pinfo,
                                  std::uint32_t udpStream, std::uint32_t udpLength) {
  NetloomWiresharkFollowState& follow = session.follow;
  if (!follow.tapEnabled || follow.protocol != kUDP || follow.info == nullptr ||
      follow.tapContext == nullptr || udpStream != follow.streamIndex || udpLength != 8)
    return;
  follow_info_t& info = *follow.info;
  if (!follow.clientRecorded) {
    info.client_port = pinfo->srcport;
    info.server_port = pinfo->destport;
    copy_address(&info.client_ip, &pinfo->src);
    copy_address(&info.server_ip, &pinfo->dst);
    follow.clientRecorded = true;
  }
  // An empty byte array rather than null, since the counting loops skip records with null data.
  auto* record = g_new0(follow_record_t, 1);
  record->data = g_byte_array_new();
  record->packet_num = pinfo->num;
  record->abs_ts = pinfo->abs_ts;
  record->is_server = !isSender(info, *pinfo);
  // Prepended like the handler's records, so newest-first order and the lastPayloadNode marker
  // still hold.
  info.payload = g_list_prepend(info.payload, record);
  discardExcludedNewestFollowPayloadLocked(session, follow.tapContext->direction);
}

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

namespace {

// Once the process exits, a follow neither starts nor goes on: every step enters libwireshark.
bool closedForExitLocked(NetloomWiresharkSession& session) {
  if (!WiresharkClosedForExit()) return false;
  session.unavailableReason = kExitingReason;
  return true;
}

// A zeroed result holding only an error text; null if it cannot be allocated.
NetloomWiresharkFollowResult* followFailure(const char* error) {
  auto* result = static_cast<NetloomWiresharkFollowResult*>(
      std::calloc(1, sizeof(NetloomWiresharkFollowResult)));
  if (result != nullptr) result->error = DuplicateText(error);
  return result;
}

}  // namespace

extern "C" {

bool NetloomWiresharkSessionBeginFollowStream(NetloomWiresharkSession* session,
                                              const NetloomWiresharkPacketContext* context,
                                              NetloomWiresharkFollowDirection direction) {
  if (session == nullptr || context == nullptr) return false;
  // The API mutex is taken before the session mutex, in the same order in every entry point.
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  if (closedForExitLocked(*session)) return false;
  return beginFollowLocked(*session, ContextViewFromC(*context), direction);
}

int32_t NetloomWiresharkSessionProcessFollowPacket(NetloomWiresharkSession* session,
                                                   const NetloomWiresharkPacketContext* context,
                                                   uint64_t maximumPayloadBytes,
                                                   uint64_t maximumRecordCount,
                                                   NetloomWiresharkFollowDirection direction) {
  // A zero payload limit is rejected before any lock is taken.
  if (session == nullptr || context == nullptr || maximumPayloadBytes == 0) return -1;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  if (closedForExitLocked(*session)) return -1;
  return processFollowPacketLocked(*session, ContextViewFromC(*context), maximumPayloadBytes,
                                   maximumRecordCount, direction);
}

NetloomWiresharkFollowResult* NetloomWiresharkSessionFinishFollowStream(
    NetloomWiresharkSession* session, uint64_t maximumPayloadBytes, uint64_t maximumRecordCount,
    NetloomWiresharkFollowDirection direction) {
  // Invalid arguments still return an allocated result that carries an error.
  if (session == nullptr || maximumPayloadBytes == 0 || maximumRecordCount == 0)
    return followFailure(kInvalidRequest);
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  if (closedForExitLocked(*session)) return followFailure(kExitingReason);
  return finishFollowLocked(*session, maximumPayloadBytes, maximumRecordCount, direction);
}

void NetloomWiresharkSessionCancelFollowStream(NetloomWiresharkSession* session) {
  if (session == nullptr) return;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Once exit has begun, cancelling does nothing, so no libwireshark call is made.
  if (!WiresharkClosedForExit()) cancelFollowLocked(*session);
}

void NetloomWiresharkFollowResultDestroy(NetloomWiresharkFollowResult* result) {
  if (result == nullptr) return;
  std::free(result->error);
  std::free(result->clientAddress);
  std::free(result->serverAddress);
  // Only the first recordCount payloads are freed, matching how finish sets recordCount on every
  // path.
  for (uint64_t i = 0; result->records != nullptr && i < result->recordCount; ++i)
    std::free(result->records[i].payload);
  std::free(result->records);
  std::free(result);
}

}  // extern "C"
