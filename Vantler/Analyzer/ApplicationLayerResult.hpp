#pragma once

// What an application decoder gives back to the transport layer when it accepts a payload.

#include <optional>
#include <string>

#include "Vantler/Model/PacketInspection.hpp"

namespace vantler {

struct ApplicationLayerResult {
  PacketDetailNode node;
  std::string infoText;
};

struct TLSRecordResult {
  PacketDetailNode node;
  std::string infoText;
  std::string protocolText;
  std::optional<std::string> serverName;
};

}  // namespace vantler
