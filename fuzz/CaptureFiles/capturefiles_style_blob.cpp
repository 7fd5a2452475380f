// Parses arbitrary text-style blobs; an accepted blob, written again from its styles, parses to
// the same map. The first byte picks the record count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Vantler/CaptureFiles/PacketMetadataAttributes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantler;
  if (size == 0) return 0;
  const std::uint64_t count = data[0];
  const std::span<const std::uint8_t> blob(data + 1, size - 1);
  const auto styles = parseTextStylesBlob(blob, count);
  if (styles.empty()) return 0;
  std::vector<NativePacketRecord> records(count);
  for (const auto& [index, style] : styles) records.at(index).textStyle = style;
  if (parseTextStylesBlob(textStylesBlob(records), count) != styles) std::abort();
  return 0;
}
