// libwireshark's dissection of hostile frames through the bridge, under each common link type:
// the first input byte picks the link type, the rest is the frame. Every input is observed,
// filtered and inspected by one long-lived session. Beyond "no crash", the inspection must keep
// its limits and every preview must be the hex of bytes inside its own source.

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"

namespace {

// The low seven bits of the first input byte, taken modulo the ten entries, pick the link type:
// byte 0x83 gives 3 and so type 113, and 0x0A wraps to 0 and so type 1.
constexpr std::int32_t kLinkTypes[] = {1, 0, 101, 113, 228, 229, 105, 127, 276, 147};
// Passed both when the filter is activated and when it is evaluated, in every run.
constexpr std::uint64_t kGeneration = 1;

void check(bool condition) {
  if (!condition) std::abort();
}

// Owns a temporary configuration folder and the one session created in it; the destructor destroys
// the session before removing the folder.
struct Harness {
  std::string directory;
  NetloomWiresharkSession* session = nullptr;
  std::uint64_t nextIdentifier = 1;

  Harness() {
    // mkdtemp fills in the XXXXXX of the pattern in place, so the buffer then holds the new
    // folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    directory = pattern;
    session = NetloomWiresharkSessionCreate(false, false, directory.c_str());
    check(NetloomWiresharkSessionIsAvailable(session));
  }
  ~Harness() {
    NetloomWiresharkSessionDestroy(session);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
};

// Built on the first input and kept for the whole run, so every input reaches the same session and
// packet identifiers keep rising from 1.
Harness& harness() {
  static Harness instance;
  return instance;
}

// Counts over a whole inspection tree, keeping ordinary nodes apart from truncation markers.
struct Totals {
  std::uint64_t nodes = 0;
  std::uint64_t truncation = 0;
};

// Requires lowercase hex of the first bytes at every fourth position pair, 3 characters per byte
// less the last separator: 3 bytes give 8 characters; above 4096 bytes only 4096 are shown and the
// cut marker must follow.
bool isHex(std::string_view preview, const std::uint8_t* bytes, std::uint64_t length) {
  static constexpr std::string_view kCut = " \xE2\x80\xA6 (truncated)";
  const std::uint64_t shown = length > 4096 ? 4096 : length;
  if (length > 4096) {
    if (!preview.ends_with(kCut)) return false;
    preview.remove_suffix(kCut.size());
  }
  if (preview.size() != shown * 3 - 1) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint64_t i = 0; i < shown; ++i)
    if (preview[i * 3] != kDigits[bytes[i] >> 4] || preview[i * 3 + 1] != kDigits[bytes[i] & 15])
      return false;
  return true;
}

// Walks the tree depth first, with the top level at depth 0 and no branch deeper than 128, adding
// every node to the shared totals.
void checkNodes(const NetloomWiresharkDetailNode* nodes, std::uint64_t count, int depth,
                const std::unordered_map<std::string_view, const NetloomWiresharkByteSource*>& sources,
                Totals& totals) {
  check(depth <= 128);
  check(count == 0 || nodes != nullptr);
  for (std::uint64_t i = 0; i < count; ++i) {
    const NetloomWiresharkDetailNode& node = nodes[i];
    check(node.identifier && node.name && node.fieldName && node.kind && node.severity);
    check(!node.hasJumpTarget);
    const std::string_view fieldName = node.fieldName;
    // The truncation marker is a leaf without bytes and is not counted among the ordinary nodes.
    if (fieldName == "netloom.inspector.truncated") {
      ++totals.truncation;
      check(node.childCount == 0 && node.byteRange == nullptr);
    } else {
      ++totals.nodes;
    }
    // Labels and values may be at most 16384 bytes plus 3.
    for (const char* text : {node.label, node.value})
      check(text == nullptr || std::strlen(text) <= 16384 + 3);
    // A raw value needs a byte range inside a source listed in the result, and must be the hex of
    // exactly those bytes; comparing the length with the room left after the offset avoids adding
    // the two.
    if (node.rawValue != nullptr) {
      check(node.byteRange != nullptr);
      const auto found = sources.find(node.byteRange->sourceID);
      check(found != sources.end());
      const NetloomWiresharkByteSource& source = *found->second;
      const NetloomWiresharkByteRange& range = *node.byteRange;
      check(range.offset <= source.length && range.length <= source.length - range.offset);
      check(isHex(node.rawValue, source.bytes + range.offset, range.length));
    }
    // A bit range starts inside its first byte and ends within its bytes: offset 3 with 5 bits
    // fits a 1-byte range, offset 3 with 6 bits does not.
    if (node.byteRange != nullptr && node.byteRange->hasBitRange)
      check(node.byteRange->bitOffset < 8 && node.byteRange->bitLength <= 63 &&
            node.byteRange->bitOffset + node.byteRange->bitLength <= 8 * node.byteRange->length);
    checkNodes(node.children, node.childCount, depth + 1, sources, totals);
  }
}

void checkInspection(const NetloomWiresharkInspectionResult* result) {
  check(result != nullptr);
  // A failed inspection must carry an error and no nodes, and is not checked further.
  if (!result->ok) {
    check(result->error != nullptr && result->detailNodes == nullptr);
    return;
  }
  check(result->byteSourceCount <= 32);
  std::unordered_map<std::string_view, const NetloomWiresharkByteSource*> sources;
  std::uint64_t sourceBytes = 0;
  for (std::uint64_t i = 0; i < result->byteSourceCount; ++i) {
    const NetloomWiresharkByteSource& source = result->byteSources[i];
    check(source.identifier != nullptr && source.name != nullptr);
    // emplace refuses a second source with the same identifier, so identifiers must be distinct.
    check(sources.emplace(source.identifier, &source).second);
    sourceBytes += source.length;
  }
  // All sources together hold at most 16 MiB, and the first of them, if any, is the frame.
  check(sourceBytes <= 16ull * 1024 * 1024);
  check(result->byteSourceCount == 0 || std::string_view(result->byteSources[0].identifier) == "frame");
  Totals totals;
  checkNodes(result->detailNodes, result->detailNodeCount, 0, sources, totals);
  // At most 20480 ordinary nodes and a single truncation marker in one inspection.
  check(totals.nodes <= 20480 && totals.truncation <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no first byte to choose the link type.
  if (size == 0) return 0;
  Harness& state = harness();
  NetloomWiresharkPacketContext context{};
  context.packetIdentifier = state.nextIdentifier++;
  context.bytes = data + 1;
  context.capturedLength = size - 1;
  // With the high bit of the first byte set, the packet claims 100 more original bytes than were
  // captured.
  context.originalLength = size - 1 + (data[0] & 0x80 ? 100 : 0);  // sometimes cut short
  context.linkLayerType = kLinkTypes[(data[0] & 0x7F) % (sizeof kLinkTypes / sizeof kLinkTypes[0])];
  context.timestampSeconds = 1'700'000'000 + static_cast<std::int64_t>(context.packetIdentifier);
  context.timestampPrecision = 6;
  context.hasTimestampPrecision = true;
  context.isClassicPCAP = true;

  // Whatever stream-index updates observing queued are copied out and freed at once, so none stay
  // in the long-lived session.
  NetloomWiresharkSessionObservePacket(state.session, &context);
  NetloomWiresharkStreamIndexResultDestroy(
      NetloomWiresharkSessionCopyPendingStreamIndexUpdates(state.session));

  // The filter joins a TCP field, a DNS name and a slice of the frame's first two bytes, so each
  // link type reaches some part of it.
  NetloomDisplayFilterValidationResult* activation = NetloomWiresharkSessionActivateDisplayFilter(
      state.session, "tcp.len > 0 or dns.qry.name contains \"a\" or frame[0:2] == 45:00",
      kGeneration);
  check(activation != nullptr);
  NetloomDisplayFilterValidationResultDestroy(activation);
  NetloomDisplayFilterMatchResult* match =
      NetloomWiresharkSessionEvaluateDisplayFilter(state.session, &context, kGeneration);
  // Evaluation must either have run or say why it did not.
  check(match != nullptr && (match->evaluated || match->error != nullptr));
  NetloomDisplayFilterMatchResultDestroy(match);

  NetloomWiresharkInspectionResult* inspection =
      NetloomWiresharkSessionInspectPacket(state.session, &context);
  checkInspection(inspection);
  NetloomWiresharkInspectionResultDestroy(inspection);

  // Critical exceptions are taken and freed until the session reports none.
  while (NetloomWiresharkExceptionReport* report =
             NetloomWiresharkSessionCopyNextCriticalException(state.session))
    NetloomWiresharkExceptionReportDestroy(report);
  return 0;
}
