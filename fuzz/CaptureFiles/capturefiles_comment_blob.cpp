// Parses arbitrary comment blobs; an accepted blob, written again from its comments, parses to
// the same map (empty comments are not written again). The first byte picks the record count.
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
  auto comments = parseCommentsBlob(blob, count);
  if (comments.empty()) return 0;
  std::vector<NativePacketRecord> records(count);
  for (const auto& [index, text] : comments) records.at(index).packetComment = text;
  std::erase_if(comments, [](const auto& entry) { return entry.second.empty(); });
  const auto blobAgain = commentsBlob(records);
  if (!blobAgain || parseCommentsBlob(*blobAgain, count) != comments) std::abort();
  return 0;
}
