#pragma once

// The strict reader of DNS responses that names packets by domain: one defect anywhere in a
// message discards the whole message, so a crafted answer can never attribute a wrong domain.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "Vantler/Model/PacketSummaryComponents.hpp"

namespace vantler {

struct DNSMessageParser {
  struct Question {
    std::string name;
    std::uint16_t type;
    std::uint16_t recordClass;
  };

  struct AddressData {
    std::string address;
  };
  struct CNAMEData {
    std::string targetName;
  };
  struct UnsupportedData {};
  using RecordData = std::variant<AddressData, CNAMEData, UnsupportedData>;

  struct ResourceRecord {
    std::string ownerName;
    std::uint16_t type;
    std::uint16_t recordClass;
    std::uint32_t timeToLive;
    RecordData data;
  };

  struct AddressRecord {
    std::string ownerName;
    std::string address;
    std::uint32_t timeToLive;
  };

  struct CNAMERecord {
    std::string targetName;
    std::uint32_t timeToLive;
  };

  struct ResolvedAddress {
    std::string ownerName;
    std::string address;
    std::uint32_t timeToLive;
  };

  static constexpr std::size_t headerSize = 12;
  static constexpr std::size_t maximumQuestionCount = 64;
  static constexpr std::size_t maximumRecordCount = 64;
  static constexpr std::size_t maximumNameLength = 253;
  static constexpr int maximumCompressionPointers = 8;
  static constexpr std::size_t maximumCNAMEChainNames = 8;
  static constexpr std::size_t maximumObservations = 32;

  std::vector<std::uint8_t> bytes;

  std::vector<DNSResolutionObservation> parseDNSResponse() const;
};

// The same parse over bytes the caller keeps (no copy).
std::vector<DNSResolutionObservation> parseDNSResponse(std::span<const std::uint8_t> message);

// One name at `offset`, which advances past the name on success: the step by which the parse
// reads each name, which it writes into one store per message instead.
std::optional<std::string> readDNSName(std::span<const std::uint8_t> message, std::size_t& offset,
                                       bool allowsRoot);

// Dots removed from both ends, lower-cased; absent when empty or longer than 253 bytes. The
// parse applies the same rule while it writes a name into its store.
std::optional<std::string> normalizeDNSName(std::string_view name);

}  // namespace vantler
