// The strict DNS response parser over one message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "OutputBound.hpp"
#include "Vantler/Analyzer/DNSMessage.hpp"

// Runs the strict DNS response parser over raw fuzz bytes and aborts if it returns more
// observations than its cap, or a domain name that is empty or longer than 253 characters.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto observations = vantler::parseDNSResponse(std::span(data, size));
  if (observations.size() > vantler::DNSMessageParser::maximumObservations) std::abort();
  std::size_t text = 0;
  for (const auto& o : observations) {
    if (o.domainName.empty() || o.domainName.size() > 253) std::abort();
    text += o.domainName.size() + o.ipAddress.size();
  }
  // With a per-byte allowance of zero, all names and addresses together must stay within the fixed
  // 4096 bytes, however large the input.
  fuzzbound::require(text, size, 0);
  return 0;
}
