/*
 * Adapts one packet's C context to libwireshark. It converts the context into a view with a
 * defaulted precision and a section-and-interface key, merges interface names into the provider,
 * and builds a wiretap record and a tvbuff from the view. The provider callbacks look a frame up
 * among the provider's cached frames before searching its frame sequence. They answer interface
 * queries from maps keyed by the provider's current section, so MergeInterfaceMetadata must run
 * before dissection for names to resolve. A record frees its wtap state only if construction got
 * past validation.
 */
#include <epan/tvbuff.h>
#include <wiretap/pcap-encap.h>
#include <wiretap/wtap.h>
#include <wiretap/wtap_opttypes.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

std::optional<std::string> OptionalText(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::nullopt;
  return std::string(text);
}

// The section goes in the high 32 bits and the interface in the low ones: section 2, interface 5
// gives 0x0000000200000005, so equal interface IDs in different sections stay apart.
std::uint64_t InterfaceKey(std::uint32_t section, std::uint32_t interfaceID) {
  return (static_cast<std::uint64_t>(section) << 32) | interfaceID;
}

const frame_data* FindFrame(packet_provider_data* provider, std::uint32_t frameNumber) {
  if (provider == nullptr) return nullptr;
  // The reference, previous displayed and previous captured frames are checked first, as cheap
  // hits before the sequence search.
  for (const frame_data* candidate : {provider->referenceFrame, provider->previousDisplayedFrame,
                                      provider->previousCapturedFrame}) {
    if (candidate != nullptr && candidate->num == frameNumber) return candidate;
  }
  if (provider->frames == nullptr) return nullptr;
  return frame_data_sequence_find(provider->frames, frameNumber);
}

const nstime_t* ProviderGetFrameTimestamp(packet_provider_data* provider,
                                          std::uint32_t frameNumber) {
  const frame_data* frame = FindFrame(provider, frameNumber);
  if (frame == nullptr || !frame->has_ts) return nullptr;
  return &frame->abs_ts;
}

const char* ProviderGetInterfaceName(packet_provider_data* provider, std::uint32_t interfaceID) {
  // Unlike the description lookup, which yields null, a missing name or provider yields "unknown".
  if (provider == nullptr) return "unknown";
  const auto found =
      provider->interfaceNames.find(InterfaceKey(provider->currentSection, interfaceID));
  return found == provider->interfaceNames.end() ? "unknown" : found->second.c_str();
}

const char* ProviderGetInterfaceDescription(packet_provider_data* provider,
                                            std::uint32_t interfaceID) {
  if (provider == nullptr) return nullptr;
  const auto found =
      provider->interfaceDescriptions.find(InterfaceKey(provider->currentSection, interfaceID));
  return found == provider->interfaceDescriptions.end() ? nullptr : found->second.c_str();
}

// No modified blocks are kept, so there is never one to return.
wtap_block_t ProviderGetModifiedBlock(packet_provider_data*, const frame_data*) {
  return nullptr;
}

}  // namespace

// 4.0's table has no process-information entries: per-process data stays in the engine anyway.
const packet_provider_funcs kPacketProviderFuncs = {
    ProviderGetFrameTimestamp,
    ProviderGetInterfaceName,
    ProviderGetInterfaceDescription,
    ProviderGetModifiedBlock,
};

PacketContextView ContextViewFromC(const NetloomWiresharkPacketContext& context) {
  PacketContextView view;
  view.packetIdentifier = context.packetIdentifier;
  view.bytes = context.bytes;
  view.capturedLength = context.capturedLength;
  view.originalLength = context.originalLength;
  view.linkLayerType = context.linkLayerType;
  view.timestampSeconds = context.timestampSeconds;
  view.timestampNanoseconds = context.timestampNanoseconds;
  // A missing precision or one above 9 falls back to nanoseconds: 12 becomes 9, while 6 stays 6.
  view.timestampPrecision = (context.hasTimestampPrecision && context.timestampPrecision <= 9)
                                ? context.timestampPrecision
                                : 9;
  view.interfaceName = OptionalText(context.interfaceName);
  view.interfaceDescription = OptionalText(context.interfaceDescription);
  view.packetComment = OptionalText(context.packetComment);
  view.interfaceID = context.interfaceID;
  view.sectionNumber = context.sectionNumber;
  view.interfaceKey = InterfaceKey(context.sectionNumber, context.interfaceID);
  // packetFlags stays empty unless the context says it has flags, so a zero value with
  // hasPacketFlags false adds no option to the record.
  if (context.hasPacketFlags) view.packetFlags = context.packetFlags;
  view.isClassicPCAP = context.isClassicPCAP;
  return view;
}

void MergeInterfaceMetadata(packet_provider_data& provider, const PacketContextView& view) {
  if (view.interfaceName) provider.interfaceNames[view.interfaceKey] = *view.interfaceName;
  if (view.interfaceDescription)
    provider.interfaceDescriptions[view.interfaceKey] = *view.interfaceDescription;
  // The section is updated even when no name comes with the view, because the interface lookups
  // key on it.
  provider.currentSection = view.sectionNumber;
}

WiresharkRecord::WiresharkRecord(const PacketContextView& view) {
  const int encapsulation = wtap_pcap_encap_to_wtap_encap(view.linkLayerType);
  // The original length is never below the captured one: a 60-byte capture claiming an original 40
  // records len 60.
  const std::uint64_t originalLength = std::max(view.originalLength, view.capturedLength);
  // Both lengths must fit the record's 32-bit fields. On failure, initialized stays false, so the
  // destructor skips the wtap cleanup.
  if (view.capturedLength == 0 || view.capturedLength > 0xFFFFFFFFull || view.bytes == nullptr ||
      originalLength > 0xFFFFFFFFull) {
    error = "Packet raw bytes are missing or have invalid lengths for Wireshark dissection.";
    return;
  }
  if (encapsulation == WTAP_ENCAP_UNKNOWN) {
    error = "Wireshark does not support this packet link type.";
    return;
  }
  // Initialisation comes only after every check has passed, so a rejected packet never reaches
  // wtap_rec_cleanup.
  wtap_rec_init(&record);
  initialized = true;
  record.rec_type = REC_TYPE_PACKET;
  record.rec_header.packet_header.pkt_encap = encapsulation;
  // Classic pcap carries no interface ID or section number, so only other captures claim them.
  record.presence_flags =
      view.isClassicPCAP
          ? (WTAP_HAS_TS | WTAP_HAS_CAP_LEN)
          : (WTAP_HAS_TS | WTAP_HAS_CAP_LEN | WTAP_HAS_INTERFACE_ID | WTAP_HAS_SECTION_NUMBER);
  record.rec_header.packet_header.caplen = static_cast<guint32>(view.capturedLength);
  record.rec_header.packet_header.len = static_cast<guint32>(originalLength);
  record.rec_header.packet_header.interface_id = view.interfaceID;
  record.section_number = view.sectionNumber;
  record.ts.secs = static_cast<time_t>(view.timestampSeconds);
  record.ts.nsecs = static_cast<int>(view.timestampNanoseconds);
  record.tsprec = SupportedTimestampPrecision(view.timestampPrecision);
  // A record without options has no block, as libwiretap reads a classic pcap record: the frame
  // dissector shows nothing of an empty one, and each costs a few allocations a pass.
  if (!view.packetComment && !view.packetFlags) return;
  record.block = wtap_block_create(WTAP_BLOCK_PACKET);
  if (view.packetComment)
    wtap_block_add_string_option(record.block, OPT_COMMENT, view.packetComment->data(),
                                 view.packetComment->size());
  if (view.packetFlags)
    wtap_block_add_uint32_option(record.block, OPT_PKT_FLAGS, *view.packetFlags);
}

WiresharkRecord::~WiresharkRecord() {
  if (initialized) wtap_rec_cleanup(&record);
}

tvbuff_t* WiresharkRecord::makeTvb(const PacketContextView& view) const {
  // The tvb refers to view.bytes without copying them, so those bytes must outlive it. Its length
  // is caplen, and its reported length is the original length.
  return tvb_new_real_data(view.bytes, record.rec_header.packet_header.caplen,
                           static_cast<gint>(record.rec_header.packet_header.len));
}

}  // namespace vantler::wireshark
