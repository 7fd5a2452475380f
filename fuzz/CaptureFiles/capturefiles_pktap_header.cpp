// PKTAP header parsing and frame unwrapping on arbitrary frame bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "Vantler/CaptureFiles/PktapHeader.hpp"

// The header parser and the frame unwrapper see the same bytes and must agree on whether a PKTAP
// header is present.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto header = vantler::parsePKTAPHeader(bytes);
  const auto frame = vantler::makeLiveCaptureFrame({bytes.begin(), bytes.end()},
                                                   static_cast<std::int64_t>(size), 258);
  if (header.has_value() != frame.header.has_value()) std::abort();
  if (header) {
    // An accepted header is 12 to 4096 bytes long, and the unwrapped frame keeps exactly the bytes
    // after it: a 100-byte input with a 40-byte header leaves 60.
    if (header->length < 12 || header->length > 4096 || frame.header != header) std::abort();
    if (frame.bytes.size() + static_cast<std::size_t>(header->length) != size) std::abort();
    vantler::NativeRemoteCaptureMetadataCache cache;
    // Asking the cache twice for one header must give equal metadata, with a process only when the
    // header names one.
    const auto first = cache.remoteMetadataForHeader(*header);
    if (cache.remoteMetadataForHeader(*header) != first) std::abort();
    if (first->process.has_value() != header->processName.has_value()) std::abort();
  }
  return 0;
}
