#pragma once

// The DNS message shown for display: lenient, it describes what it can read (header, questions,
// answers) and never judges the message. Names for the capture engine come from the strict
// parser in DNSMessage.hpp instead.

#include <cstdint>
#include <optional>
#include <string>

#include "Vantler/Analyzer/ApplicationLayerResult.hpp"
#include "Vantler/Analyzer/PacketBuildContext.hpp"

namespace vantler {

struct DNSDisplayName {
  std::string text;
  std::int64_t endOffset;    // just after the name where it stands
  std::int64_t startOffset;  // where the name stands
  std::int64_t length;       // its bytes where it stands
};

// Expanded names are cut at this many bytes (the longest a DNS name can be), so that nested
// pointers cannot blow one crafted message up into megabytes of node text.
inline constexpr std::size_t dnsDisplayNameLimit = 255;

// `messageStart` anchors compression pointers; `depth` is 0 from callers outside.
std::optional<DNSDisplayName> readDNSNameForDisplay(const PacketBuildContext& context,
                                                    std::int64_t nameOffset,
                                                    std::int64_t messageStart, int depth);

// The "Domain Name System" layer node and the info text, or absent below 12 bytes.
std::optional<ApplicationLayerResult> analyzeDNSMessage(const PacketBuildContext& context,
                                                        std::int64_t messageStart,
                                                        std::int64_t length);

// "A (1)", "CNAME (5)", "AAAA (28)", else the number.
std::string dnsTypeName(std::uint16_t type);

}  // namespace vantler
