// Demo host: loads a capture file with the framework's own reader, runs the built-in analyzer
// on every packet (DNS over TCP reassembled across packets) and prints one JSON object per
// packet, then a closing line with the packet and error counts.
//   netloom-demo [FILE]    (default: a small real capture bundled with the tests)
// Errors counted: packets decoded as malformed, and a load that stopped early.

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "Vantler/Analyzer/DNSTCPStreamParser.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json endpoint(const std::optional<std::string>& address, const std::optional<std::uint16_t>& port) {
  Json out = Json::object();
  if (address) out["address"] = *address;
  if (port) out["port"] = *port;
  return out;
}

Json row(const vantler::NativePacketRecord& record, const vantler::AnalyzedPacket& packet,
         const std::vector<vantler::DNSResolutionObservation>& resolutions) {
  Json out;
  out["number"] = record.packetNumber;
  out["linkType"] = record.linkLayerType;
  Json layers = Json::array();
  for (const auto& layer : packet.layers) layers.push_back(layer.name);
  out["layers"] = std::move(layers);
  out["source"] = endpoint(packet.sourceAddress, packet.sourcePort);
  out["destination"] = endpoint(packet.destinationAddress, packet.destinationPort);
  if (packet.streamID) out["streamID"] = *packet.streamID;
  out["protocol"] = packet.protocolSummary.value_or("");
  out["info"] = packet.infoSummary;
  if (packet.sniDomainName) out["serverName"] = *packet.sniDomainName;
  if (!resolutions.empty()) {
    Json dns = Json::array();
    for (const auto& r : resolutions) {
      dns.push_back({{"domain", r.domainName}, {"address", r.ipAddress}, {"ttl", r.timeToLive}});
    }
    out["dnsResolutions"] = std::move(dns);
  }
  if (packet.decodeStatus.kind != vantler::PacketDecodeStatus::Kind::complete) {
    out["decodeStatus"] = std::string(vantler::rawValue(packet.decodeStatus.kind));
    out["reason"] = packet.decodeStatus.reason.value_or("");
  }
  return out;
}

// Packet texts come from the wire: never let invalid UTF-8 stop the output.
void printLine(const Json& value) {
  std::puts(value.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: netloom-demo [FILE]\n");
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : NETLOOM_DEMO_DEFAULT_CAPTURE;
  auto file = vantler::loadCaptureFile(vantler::FileURL{path});
  if (!file) {
    std::fprintf(stderr, "netloom-demo: %s\n", file.error().localizedDescription.c_str());
    return 1;
  }

  vantler::DNSTCPStreamParser dnsOverTCP;
  std::uint64_t errors = 0;
  for (const auto& record : file->records) {
    const vantler::AnalyzedPacket packet = vantler::PacketAnalyzer(record).analyzeSummary();
    if (packet.decodeStatus.kind == vantler::PacketDecodeStatus::Kind::malformed) ++errors;
    std::vector<vantler::DNSResolutionObservation> resolutions = packet.dnsResolutions;
    if (packet.dnsTCPStreamSegment) {
      auto more = dnsOverTCP.ingestDNSTCPSegment(packet, record.timestamp);
      resolutions.insert(resolutions.end(), more.begin(), more.end());
    }
    printLine(row(record, packet, resolutions));
  }
  Json closing;
  closing["packets"] = file->records.size();
  if (file->skippedPacketCount > 0) closing["skippedRecords"] = file->skippedPacketCount;
  if (file->partialLoadReason) {
    ++errors;
    closing["partialLoad"] = *file->partialLoadReason;
  }
  closing["errors"] = errors;
  printLine(closing);
  return 0;
}
