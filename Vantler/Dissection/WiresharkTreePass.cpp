// The second pass as display filters and inspection run it: over the frame the first pass stored,
// with a dissector of the caller's choosing.

#include <epan/column.h>
#include <epan/dfilter/dfilter.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

frame_data* secondPassFrameLocked(NetloomWiresharkSession& session, const PacketContextView& view,
                                  std::string& error) {
  if (!ensureActiveSessionLocked(session)) {
    error = session.unavailableReason;
    return nullptr;
  }
  if (!session.packetFrames.contains(view.packetIdentifier) &&
      !observePacketLocked(session, view)) {
    error = session.unavailableReason;
    return nullptr;
  }
  MergeInterfaceMetadata(*session.provider, view);
  const std::uint32_t* entry = session.packetFrames.find(view.packetIdentifier);
  frame_data* frame = nullptr;
  if (entry != nullptr && *entry != 0)
    frame = frame_data_sequence_find(session.provider->frames, *entry);
  if (frame == nullptr)
    error = "Wireshark first-pass frame state was not available for this packet.";
  return frame;
}

epan_dissect_t* newSecondPassDissectorLocked(NetloomWiresharkSession& session, bool visible,
                                            std::string& error) {
  epan_dissect_t* created = nullptr;
  epan_t* epan = session.epanSession;
  const gboolean visibleTree = visible ? TRUE : FALSE;
  // Always with a tree: a filter run without one aborts inside 4.0's filter engine.
  auto create = [&created, epan, visibleTree] {
    created = epan_dissect_new(epan, TRUE, visibleTree);
  };
  if (auto exception = CatchWiresharkException("creating Wireshark second-pass dissector",
                                               std::nullopt, create)) {
    failWithCriticalExceptionLocked(session, std::move(*exception));
    error = session.unavailableReason;
    return nullptr;
  }
  if (created == nullptr) error = "Wireshark could not allocate a second-pass dissector.";
  return created;
}

std::optional<WiresharkCriticalException> runSecondPassDissectionLocked(
    NetloomWiresharkSession& session, const PacketContextView& view, frame_data* frame,
    WiresharkRecord& record, epan_dissect_t* dissector, column_info* columns, dfilter_t* filter,
    int primedField) {
  // Only custom columns need priming: the summary's two never do, and it costs a packet an
  // exception frame.
  if (columns != nullptr && have_custom_cols(columns)) {
    auto prime = [dissector, columns] { col_custom_prime_edt(dissector, columns); };
    if (auto exception =
            CatchWiresharkException("priming Wireshark custom columns", std::nullopt, prime))
      return exception;
  }
  if (filter != nullptr) {
    // 4.0 forgets the filter's fields at every reset: without priming nothing would match.
    auto prime = [dissector, filter] { epan_dissect_prime_with_dfilter(dissector, filter); };
    if (auto exception =
            CatchWiresharkException("priming Wireshark display filter", std::nullopt, prime))
      return exception;
  }
  packet_provider_data* provider = session.provider.get();
  const frame_data* previousDisplayed =
      frame->prev_dis_num != 0 ? frame_data_sequence_find(provider->frames, frame->prev_dis_num)
                               : nullptr;
  tvbuff_t* tvb = record.makeTvb(view);
  NetloomWiresharkSession* s = &session;
  wtap_rec* rec = &record.record;
  // No taps: the tree does not depend on them, and a stream being followed must not see
  // packets dissected for another purpose.
  auto run = [s, provider, frame, previousDisplayed, dissector, rec, tvb, columns, primedField] {
    if (primedField >= 0) epan_dissect_prime_with_hfid(dissector, primedField);
    frame_data_set_before_dissect(frame, &s->elapsedTime, &provider->referenceFrame,
                                  previousDisplayed);
    if (provider->referenceFrame == frame) {
      s->referenceFrameCopy = *frame;
      provider->referenceFrame = &s->referenceFrameCopy;
    }
    epan_dissect_run(dissector, -1, rec, tvb, frame, columns);
    guint32 running = frame->cum_bytes >= frame->pkt_len ? frame->cum_bytes - frame->pkt_len : 0;
    frame_data_set_after_dissect(frame, &running);
  };
  return CatchWiresharkException("running Wireshark second-pass dissection",
                                 view.packetIdentifier, run);
}

std::string failSecondPassLocked(NetloomWiresharkSession& session,
                                 WiresharkCriticalException exception,
                                 epan_dissect_t*& ownDissector) {
  recordCriticalExceptionLocked(session, std::move(exception), true);
  if (auto freeing =
          FreeEpanDissect(ownDissector, "freeing Wireshark second-pass dissector", std::nullopt))
    recordCriticalExceptionLocked(session, std::move(*freeing), false);
  const std::string reason = session.unavailableReason;
  releaseWiresharkResourcesLocked(session, reason, true);
  return session.unavailableReason;
}

}  // namespace vantler::wireshark
