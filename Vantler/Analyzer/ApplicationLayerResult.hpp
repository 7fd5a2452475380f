#pragma once

// What an application decoder gives back to the transport layer when it accepts a payload.

#include <optional>
#include <string>

#include "Vantler/Model/PacketInspection.hpp"

namespace vantler {

// The node is absent on the summary-only path, where decoders make only the texts.
struct ApplicationLayerResult {
  std::optional<PacketDetailNode> node;
  std::string infoText;
};

struct TLSRecordResult {
  std::optional<PacketDetailNode> node;
  std::string infoText;
  std::string protocolText;
  std::optional<std::string> serverName;
};

}  // namespace vantler
