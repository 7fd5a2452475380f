#pragma once

// One row of the packet list, and the small record that refreshes a row's texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Vantler/Model/CaptureEnums.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/PacketInspection.hpp"
#include "Vantler/Model/PacketSummaryComponents.hpp"
#include "Vantler/Model/PacketTextStyle.hpp"
#include "Vantler/Model/Support/CopyOnWrite.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/SharedText.hpp"
#include "Vantler/Model/Support/ValueSupport.hpp"

namespace vantler {

class PacketSummary;
VANTLER_JSON_CODING(PacketSummary);

// A document keeps one row per packet, so the row keeps inline only what almost every row has;
// its texts and layers are shared pointers, and the fields that few rows have (a decode
// problem, a TLS server name, DNS answers, a local process, the user's comment) live in one
// shared side record that most rows do not have. Read-only: rows change by copy.
class PacketSummary {
 public:
  // Every field by name, in declaration order; the optional ones default to absent.
  struct Fields {
    std::optional<std::uint64_t> id{};  // absent: packetNumber
    std::uint64_t packetNumber;
    Date timestamp;
    CaptureSource source;
    SharedText interfaceID{};
    TransportProtocolHint transportHint;
    SharedText protocolSummary{};
    PacketEndpoints endpoints;
    std::int64_t originalLength;
    std::int64_t capturedLength;
    std::optional<std::uint32_t> streamID{};
    std::optional<FollowStreamID> followStreamID{};
    std::optional<PacketDirection> direction{};
    SharedText tcpFlags{};
    std::optional<std::int64_t> tcpPayloadLength{};
    SharedText infoSummary;  // none reads as ""
    PacketLayers layers;
    PacketDecodeStatus decodeStatus;
    PacketCaptureMetadata captureMetadata;
    SharedText sniDomainName{};
    SharedText dnsDomainName{};
    std::optional<std::vector<DNSResolutionObservation>> dnsResolutions{};
    std::optional<PacketClient> client{};
    std::optional<PacketTextStyle> textStyle{};
    SharedText customComment{};
  };

  // Normalises: an empty DNS list, a plain style and a comment that sanitises to nothing are
  // stored as absent; a comment is stored sanitised. Decoding from JSON does not run this.
  explicit PacketSummary(Fields fields);

  std::uint64_t id() const { return id_; }
  std::uint64_t packetNumber() const { return packetNumber_; }
  Date timestamp() const { return timestamp_; }
  CaptureSource source() const { return source_; }
  const SharedText& interfaceID() const { return interfaceID_; }
  TransportProtocolHint transportHint() const { return transportHint_; }
  const SharedText& protocolSummary() const { return protocolSummary_; }
  const PacketEndpoints& endpoints() const { return endpoints_; }
  std::int64_t originalLength() const { return originalLength_; }
  std::int64_t capturedLength() const { return capturedLength_; }
  std::optional<std::uint32_t> streamID() const;
  std::optional<FollowStreamID> followStreamID() const;
  std::optional<PacketDirection> direction() const { return direction_; }
  const SharedText& tcpFlags() const { return tcpFlags_; }
  std::optional<std::int64_t> tcpPayloadLength() const;
  std::string_view infoSummary() const { return *infoSummary_; }
  const PacketLayers& layers() const { return layers_; }
  PacketDecodeStatus decodeStatus() const;
  const PacketCaptureMetadata& captureMetadata() const { return captureMetadata_; }
  const SharedText& sniDomainName() const;
  const SharedText& dnsDomainName() const;
  const std::optional<std::vector<DNSResolutionObservation>>& dnsResolutions() const;
  const std::optional<PacketClient>& client() const;
  std::optional<PacketTextStyle> textStyle() const { return textStyle_; }
  const SharedText& customComment() const;

  PacketTextStyle resolvedTextStyle() const;
  // The user's comment when present (even an empty decoded one), else the file's comment.
  std::optional<std::string> resolvedComment() const;
  // The trimmed TLS server name, else the trimmed DNS name; blank names do not count.
  std::optional<std::string> domainName() const;
  std::optional<PacketDomainSource> domainSource() const;

  // Copies that keep the construction's normalisation.
  PacketSummary applying(const PacketTextStyle& textStyle) const;
  PacketSummary applying(std::string_view customComment) const;

  // The 25 fields in declaration order, for equality and hashing.
  auto fields() const {
    return std::tuple<std::uint64_t, std::uint64_t, Date, CaptureSource, const SharedText&,
                      TransportProtocolHint, const SharedText&, const PacketEndpoints&,
                      std::int64_t, std::int64_t, std::optional<std::uint32_t>,
                      std::optional<FollowStreamID>, std::optional<PacketDirection>,
                      const SharedText&, std::optional<std::int64_t>, const SharedText&,
                      const PacketLayers&, PacketDecodeStatus, const PacketCaptureMetadata&,
                      const SharedText&, const SharedText&,
                      const std::optional<std::vector<DNSResolutionObservation>>&,
                      const std::optional<PacketClient>&, std::optional<PacketTextStyle>,
                      const SharedText&>(
        id_, packetNumber_, timestamp_, source_, interfaceID_, transportHint_, protocolSummary_,
        endpoints_, originalLength_, capturedLength_, streamID(), followStreamID(), direction_,
        tcpFlags_, tcpPayloadLength(), infoSummary_, layers_, decodeStatus(), captureMetadata_,
        sniDomainName(), dnsDomainName(), dnsResolutions(), client(), textStyle_,
        customComment());
  }
  VANTLER_MEMBERWISE_EQUALITY(PacketSummary)

 private:
  friend struct JSONCoding<PacketSummary>;
  struct Rare {
    std::optional<std::string> decodeReason;
    SharedText sniDomainName;
    SharedText dnsDomainName;
    std::optional<std::vector<DNSResolutionObservation>> dnsResolutions;
    std::optional<PacketClient> client;
    SharedText customComment;

    bool empty() const;
  };
  struct Stored {};
  // Every field as given (a decoded row keeps what it was given).
  PacketSummary(Stored, Fields fields);
  // The side record to change: a copy of its own, made when the row has none or shares it.
  Rare& writableRare();
  void dropEmptyRare();

  std::uint64_t id_;
  std::uint64_t packetNumber_;
  Date timestamp_;
  std::int64_t originalLength_;
  std::int64_t capturedLength_;
  std::int64_t tcpPayloadLength_;  // when hasTCPPayloadLength_
  std::uint32_t streamID_;         // when hasStreamID_
  std::uint32_t followStreamIndex_;  // when followStreamProtocol_
  PacketEndpoints endpoints_;
  PacketCaptureMetadata captureMetadata_;
  SharedText interfaceID_;
  SharedText protocolSummary_;
  SharedText tcpFlags_;
  SharedText infoSummary_;  // always a text
  PacketLayers layers_;
  CopyOnWrite<Rare> rare_;  // none when every field of it is absent
  std::optional<PacketTextStyle> textStyle_;
  std::optional<FollowStreamProtocol> followStreamProtocol_;
  std::optional<PacketDirection> direction_;
  CaptureSource source_;
  TransportProtocolHint transportHint_;
  PacketDecodeStatus::Kind decodeKind_;
  bool hasStreamID_;
  bool hasTCPPayloadLength_;
};

struct PacketSummaryUpdate {
  std::uint64_t packetID;
  std::optional<std::string> protocolSummary;
  std::string infoSummary;
  std::optional<TransportProtocolHint> transportHint;

  auto fields() const { return std::tie(packetID, protocolSummary, infoSummary, transportHint); }
  VANTLER_MEMBERWISE_EQUALITY(PacketSummaryUpdate)
};

VANTLER_JSON_CODING(PacketSummaryUpdate);

}  // namespace vantler

VANTLER_MEMBERWISE_HASH(vantler::PacketSummary);
VANTLER_MEMBERWISE_HASH(vantler::PacketSummaryUpdate);
