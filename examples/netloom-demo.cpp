// Demo host: reads a capture file, runs the built-in analyzer on every packet and prints one
// JSON object per packet, then a closing line with the packet and error counts.
//   netloom-demo [FILE]    (default: a small real capture from the test fixtures)
// Errors counted: packets decoded as malformed, and a read failure that ends the file early.

#include <pcap/pcap.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/FileAccess.hpp"
#include "Vantler/Analyzer/PacketAnalyzer.hpp"

namespace {

using Json = nlohmann::ordered_json;

Json endpoint(const std::optional<std::string>& address, const std::optional<std::uint16_t>& port) {
  Json out = Json::object();
  if (address) out["address"] = *address;
  if (port) out["port"] = *port;
  return out;
}

Json row(const vantler::NativePacketRecord& record, const vantler::AnalyzedPacket& packet) {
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
  // Opened without following links and only as a regular file, then handed to libpcap.
  auto fd = netloom::platform::openRegularFile(path);
  if (!fd) {
    std::fprintf(stderr, "netloom-demo: cannot open %s: %s\n", path.c_str(),
                 fd.error().describe().c_str());
    return 1;
  }
  FILE* file = ::fdopen(fd->get(), "rb");
  if (file == nullptr) {
    std::perror("netloom-demo: fdopen");
    return 1;
  }
  fd->release();
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_fopen_offline(file, error);
  if (handle == nullptr) {
    std::fclose(file);
    std::fprintf(stderr, "netloom-demo: %s: %s\n", path.c_str(), error);
    return 1;
  }

  const int linkType = pcap_datalink(handle);
  std::uint64_t packets = 0;
  std::uint64_t errors = 0;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int status;
  while ((status = pcap_next_ex(handle, &header, &data)) == 1) {
    vantler::NativePacketRecord record;
    record.identifier = ++packets;
    record.packetNumber = packets;
    record.timestamp = vantler::Date{static_cast<double>(header->ts.tv_sec) +
                                     static_cast<double>(header->ts.tv_usec) / 1e6};
    record.rawBytes = vantler::SharedBytes(data, header->caplen);
    record.originalLength = header->len;
    record.linkLayerType = linkType;
    record.isClassicPCAP = true;
    const vantler::AnalyzedPacket packet = vantler::PacketAnalyzer(record).analyzeSummary();
    if (packet.decodeStatus.kind == vantler::PacketDecodeStatus::Kind::malformed) ++errors;
    printLine(row(record, packet));
  }
  Json closing;
  closing["packets"] = packets;
  if (status == PCAP_ERROR) {
    ++errors;
    closing["readError"] = pcap_geterr(handle);
  }
  closing["errors"] = errors;
  pcap_close(handle);
  printLine(closing);
  return 0;
}
