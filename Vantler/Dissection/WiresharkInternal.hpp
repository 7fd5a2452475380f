#pragma once

// Inside the bridge only: brings in libwireshark's headers. Never include this from a header that
// the framework's other folders see.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <epan/column-info.h>
#include <epan/epan.h>
#include <epan/epan_dissect.h>
#include <epan/frame_data.h>
#include <epan/frame_data_sequence.h>
#include <epan/follow.h>

#include "Vantler/Dissection/AscendingKeyIndex.hpp"
#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"

// libwireshark knows this type only by name; the bridge defines it.
struct packet_provider_data {
  const frame_data* referenceFrame = nullptr;
  const frame_data* previousDisplayedFrame = nullptr;
  const frame_data* previousCapturedFrame = nullptr;
  frame_data_sequence* frames = nullptr;
  std::unordered_map<std::uint64_t, std::string> interfaceNames;
  std::unordered_map<std::uint64_t, std::string> interfaceDescriptions;
  // libwireshark 4.0 asks for interface names by identifier alone; the section of the packet
  // being dissected completes the key.
  std::uint32_t currentSection = 0;
};

namespace vantler::wireshark {

inline constexpr const char* kInitialUnavailableReason =
    "Wireshark libwireshark backend is unavailable. Run scripts/bootstrap-wireshark.sh, then "
    "rebuild Netloom.";

// The outermost lock of the bridge: every call into the Wireshark libraries holds it. Never
// destroyed, so that it still works while static objects are torn down.
std::mutex& WiresharkAPIMutex();

inline constexpr const char* kExitingReason =
    "Wireshark was shut down because the process is exiting.";

// True once the process has begun to exit: the libraries' own clean-up may be running, so no
// thread may enter them again. Every path into the libraries asks with the API mutex held, and
// one that would only free leaves the memory to the system.
bool WiresharkClosedForExit();

struct WiresharkCriticalException {
  std::uint64_t exceptionGroup = 0;
  std::uint64_t exceptionCode = 0;
  std::uint64_t packetIdentifier = 0;
  bool hasPacketIdentifier = false;
  std::string operation;
  std::string exceptionName;
  std::string reason;
};

const char* ExceptionNameForCode(std::uint64_t code);
WiresharkCriticalException MakeCriticalException(std::string_view operation, std::uint64_t group,
                                                 std::uint64_t code,
                                                 std::optional<std::uint64_t> packetIdentifier);
NetloomWiresharkExceptionReport* CopyExceptionReport(const WiresharkCriticalException& exception);

// Runs body(data) inside a Wireshark exception frame. The body must hold no object with a
// destructor: a Wireshark exception leaves it by longjmp.
std::optional<WiresharkCriticalException> CatchWiresharkException(
    std::string_view operation, std::optional<std::uint64_t> packetIdentifier, void (*body)(void*),
    void* data);

// Set once epan has made its memory scopes (API mutex held).
extern bool packetScopeAvailable;

template <typename Body>
std::optional<WiresharkCriticalException> CatchWiresharkException(
    std::string_view operation, std::optional<std::uint64_t> packetIdentifier, Body& body) {
  return CatchWiresharkException(
      operation, packetIdentifier, [](void* p) { (*static_cast<Body*>(p))(); }, &body);
}

class WiresharkRuntime {
 public:
  // Builds the runtime on the first call with that caller's directory; later directories are
  // ignored. Callers must not hold the API mutex when the runtime may still be unbuilt. The
  // object is never destroyed: sessions torn down on other threads while the process exits still
  // read it. Its libraries are cleaned up at exit only when no session is left; from then on it
  // reports itself unavailable, as does a runtime first built once the process exits.
  static WiresharkRuntime& shared(const char* configurationDirectory);

  bool isAvailable = false;
  bool exceptionsInitialized = false;
  bool wiretapInitialized = false;
  bool epanInitialized = false;
  std::string unavailableReason = kInitialUnavailableReason;
  std::vector<WiresharkCriticalException> criticalExceptions;
  // Field identifiers of the stream numbers, read from the tree when a tap missed a packet.
  int tcpStreamField = -1;
  int udpStreamField = -1;
  int serverNameField = -1;
  int tlsProtocol = -1;

  void recordCriticalException(WiresharkCriticalException exception);

 private:
  explicit WiresharkRuntime(const char* configurationDirectory);
  void cleanupEpanAfterSetupFailure();
  void cleanupWiretapAfterSetupFailure();
};

// Timestamp precisions libwireshark 4.0 accepts without aborting: others round up.
int SupportedTimestampPrecision(std::uint32_t precision);

struct PacketContextView {
  std::uint64_t packetIdentifier = 0;
  const std::uint8_t* bytes = nullptr;
  std::uint64_t capturedLength = 0;
  std::uint64_t originalLength = 0;
  std::int32_t linkLayerType = 0;
  std::int64_t timestampSeconds = 0;
  std::uint32_t timestampNanoseconds = 0;
  std::uint32_t timestampPrecision = 9;
  std::optional<std::string> interfaceName;
  std::optional<std::string> interfaceDescription;
  std::optional<std::string> packetComment;
  std::uint32_t interfaceID = 0;
  std::uint32_t sectionNumber = 0;
  std::uint64_t interfaceKey = 0;
  std::optional<std::uint32_t> packetFlags;
  bool isClassicPCAP = false;
};

PacketContextView ContextViewFromC(const NetloomWiresharkPacketContext& context);
void MergeInterfaceMetadata(packet_provider_data& provider, const PacketContextView& view);
extern const packet_provider_funcs kPacketProviderFuncs;

// One packet as libwireshark 4.0 takes it: a record (with its packet block) and a tvb over the
// caller's bytes. epan_dissect_run in 4.0 consumes the record's block reference.
struct WiresharkRecord {
  wtap_rec record{};
  bool initialized = false;
  std::string error;
  explicit WiresharkRecord(const PacketContextView& view);
  ~WiresharkRecord();
  WiresharkRecord(const WiresharkRecord&) = delete;
  WiresharkRecord& operator=(const WiresharkRecord&) = delete;
  // A new tvb over the view's bytes; the dissector frees it on reset.
  tvbuff_t* makeTvb(const PacketContextView& view) const;
};

struct WiresharkColumnInfo {
  column_info info{};
  bool initialized = false;
  WiresharkColumnInfo() = default;
  WiresharkColumnInfo(const WiresharkColumnInfo&) = delete;
  WiresharkColumnInfo& operator=(const WiresharkColumnInfo&) = delete;
  ~WiresharkColumnInfo() {
    if (initialized) col_cleanup(&info);
  }

  // The protocol and info columns alone.
  void setUpSummaryColumns();
  std::string protocolText() const;
  std::string infoText() const;
  // The same into `text`, whose storage is reused.
  void copyProtocolText(std::string& text) const;
  void copyInfoText(std::string& text) const;
};

// One summary pass's outcome.
struct WiresharkDissectionResult {
  bool ok = false;
  std::string error;
  std::string protocol;
  std::string info;
  std::string serverName;
  // Empties the result and keeps the texts' storage.
  void clear() {
    ok = false;
    error.clear();
    protocol.clear();
    info.clear();
    serverName.clear();
  }
};

}  // namespace vantler::wireshark

struct NetloomWiresharkUDPTapOwner {
  NetloomWiresharkSession* session = nullptr;
};

// Stream following (one follow per session, one following session per process).
struct NetloomWiresharkFollowTapContext {
  NetloomWiresharkSession* session = nullptr;
  NetloomWiresharkFollowDirection direction = NetloomWiresharkFollowBothDirections;
};

struct NetloomWiresharkFollowState {
  bool following = false;
  // Set only while a follow dissection runs: the taps ignore every other dissection.
  bool tapEnabled = false;
  follow_info_t* info = nullptr;
  NetloomWiresharkFollowTapContext* tapContext = nullptr;
  register_follow_t* follower = nullptr;
  std::uint32_t protocol = 0;
  std::uint32_t streamIndex = 0;
  const frame_data* referenceFrame = nullptr;
  frame_data referenceFrameCopy{};
  const frame_data* previousFrame = nullptr;
  nstime_t elapsedTime{};
  bool clientRecorded = false;
  bool truncated = false;
  std::uint64_t recordCount = 0;
  std::uint64_t payloadBytes = 0;
  // The list head at the last count: each Process counts only what came after it.
  GList* lastPayloadNode = nullptr;
};

struct NetloomWiresharkSession {
  std::mutex mutex;
  std::string unavailableReason = vantler::wireshark::kInitialUnavailableReason;
  std::unique_ptr<packet_provider_data> provider;
  epan_t* epanSession = nullptr;
  epan_dissect_t* firstPassDissector = nullptr;

  // First pass.
  nstime_t elapsedTime{};
  frame_data referenceFrameCopy{};
  std::uint32_t cumulativeBytes = 0;
  std::uint64_t observedFrameCount = 0;
  std::uint64_t expectedPackets = 0;
  std::vector<bool> dissectedFrames;
  // Frames that were the first of their stream to reach the TLS dissector, as a client hello
  // is: their summary takes the tree pass at once. The streams seen reaching it so far, a bit
  // for each of the TCP and UDP streams, which libwireshark numbers from zero as it meets them.
  std::vector<bool> tlsOpeningFrames;
  std::array<std::vector<bool>, 2> tlsStreams;
  // Kept for every packet of a capture, so kept small: a live capture holds them for its whole run.
  vantler::wireshark::AscendingKeyIndex<std::uint32_t> packetFrames;
  std::vector<std::uint64_t> framePackets;
  // The latest stream a frame was seen in; kNoFrameStream when none.
  static constexpr std::uint64_t kNoFrameStream = ~std::uint64_t{0};
  std::vector<std::uint64_t> frameStreams;
  // The first stream each packet was given. It outlives the frames when libwireshark is taken
  // away, until this session's next activation numbers streams afresh.
  vantler::wireshark::AscendingKeyIndex<std::uint64_t> packetStreams;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pendingFrameStreamUpdates;
  std::vector<NetloomWiresharkStreamIndexUpdate> pendingStreamIndexUpdates;
  bool firstPassRunning = false;
  // Packets cut short get a first-pass tree holding the stream-number fields: their tap never
  // fires when the cut falls inside the TCP or UDP header.
  epan_dissect_t* firstPassTreeDissector = nullptr;
  // The summary passes keep their dissectors and columns while the session owns libwireshark.
  epan_dissect_t* summaryDissector = nullptr;
  epan_dissect_t* serverNameDissector = nullptr;
  std::unique_ptr<vantler::wireshark::WiresharkColumnInfo> summaryColumns;
  // The plain and the tree pass's results, reused: a summary allocates nothing once warm.
  vantler::wireshark::WiresharkDissectionResult summaryResult;
  vantler::wireshark::WiresharkDissectionResult treePassResult;
  // Live sessions: the columns of the packet just observed, as one-pass dissection shows them;
  // its first summary uses them once, later summaries dissect again.
  struct ObservedColumns {
    std::uint64_t packetIdentifier = 0;
    std::string protocol;
    std::string info;
  };
  std::optional<ObservedColumns> lastObservedColumns;
  std::unique_ptr<vantler::wireshark::WiresharkColumnInfo> observationColumns;

  std::deque<vantler::wireshark::WiresharkCriticalException> criticalExceptions;

  // Display filters: one compiled filter under the engine's generation (0 when none). Its
  // dissector lives as long as the filter does.
  struct epan_dfilter* activeDisplayFilter = nullptr;
  std::string activeDisplayFilterExpression;
  std::uint64_t activeDisplayFilterGeneration = 0;
  epan_dissect_t* filterDissector = nullptr;

  bool tcpIndexTapRegistered = false;
  bool udpIndexTapRegistered = false;
  NetloomWiresharkUDPTapOwner udpTapOwner;
  std::string configurationDirectory;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> decryptionSecrets;
  std::uint64_t decryptionSecretBytes = 0;
  bool isDisabled = false;
  bool isLive = false;
  bool firstPassFinished = false;
  bool runtimeAvailable = false;
  std::uint64_t activationCount = 0;

  NetloomWiresharkFollowState follow;

  ~NetloomWiresharkSession();
};

namespace vantler::wireshark {

// Read and written only with the API mutex held.
extern NetloomWiresharkSession* activeSession;
// Bumped under the API mutex by every change of who owns libwireshark.
extern std::atomic<std::uint64_t> ownershipGeneration;
// Sessions created with libwireshark and not yet destroyed (or left to the system at exit), and
// epan sessions ever made (API mutex held for both).
extern std::uint64_t existingSessionCount;
extern std::uint64_t createdEpanSessionCount;

// Each with the API mutex and the session mutex held.
bool ownsWiresharkLocked(const NetloomWiresharkSession& session);
// Taking libwireshark from another session lets this session's mutex go for a moment: two
// session mutexes are taken in address order.
bool ensureActiveSessionLocked(NetloomWiresharkSession& session);
void releaseWiresharkResourcesLocked(NetloomWiresharkSession& session, const std::string& reason,
                                     bool finishFirstPass);
void resetActiveFrameStateLocked(NetloomWiresharkSession& session);
void recordCriticalExceptionLocked(NetloomWiresharkSession& session,
                                   WiresharkCriticalException exception, bool replaceReason);
void failWithCriticalExceptionLocked(NetloomWiresharkSession& session,
                                     WiresharkCriticalException exception);
bool observePacketLocked(NetloomWiresharkSession& session, const PacketContextView& view);
void ApplyTLSKeyLogFileLocked();
void loadDecryptionSecretsLocked(NetloomWiresharkSession& session, std::uint32_t type,
                                 const std::vector<std::uint8_t>& bytes);

// Frees a dissector inside a guard; the holder is emptied first so that a throwing free never
// leaves a handle to a freed dissector behind.
std::optional<WiresharkCriticalException> FreeEpanDissect(
    epan_dissect_t*& holder, std::string_view operation,
    std::optional<std::uint64_t> packetIdentifier);

char* DuplicateText(std::string_view text);

// Display filters and the inspection tree, each with the API mutex and the session mutex held.
void clearActiveDisplayFilterLocked(NetloomWiresharkSession& session);

// The stored frame of a packet for a second pass, observing the packet first when the first pass
// never saw it; NULL with `error` set otherwise.
frame_data* secondPassFrameLocked(NetloomWiresharkSession& session, const PacketContextView& view,
                                  std::string& error);

// A dissector with a protocol tree, visible or not; NULL with `error` set when none could be made
// (after a critical exception the session has given libwireshark up).
epan_dissect_t* newSecondPassDissectorLocked(NetloomWiresharkSession& session, bool visible,
                                            std::string& error);

// One dissection of a packet the first pass has stored, primed for `filter` and for the field
// `primedField` when they are given. The frame's cumulative byte count stays as the first pass
// left it.
std::optional<WiresharkCriticalException> runSecondPassDissectionLocked(
    NetloomWiresharkSession& session, const PacketContextView& view, frame_data* frame,
    WiresharkRecord& record, epan_dissect_t* dissector, column_info* columns,
    struct epan_dfilter* filter, int primedField = -1);

// A critical exception in a second pass: recorded as the session's reason, the pass's own
// dissector freed, and libwireshark given up. Returns the reason to report.
std::string failSecondPassLocked(NetloomWiresharkSession& session,
                                 WiresharkCriticalException exception,
                                 epan_dissect_t*& ownDissector);

// The first non-empty TLS server name in the tree, depth first.
void FindServerName(proto_node* node, std::string& serverName);
// Whether a summary's texts call for the tree pass that finds a TLS server name: a TLS protocol
// text, or an info text that names a client hello or a server name (any letter case).
bool HintsAtServerName(std::string_view protocol, std::string_view info);
// Whether an info text lists nothing but TLS records that cannot hold a server name: the tree
// pass of such a packet would find none.
bool NamesOnlyTLSRecordsWithoutServerName(std::string_view info);

// Stream following (WiresharkFollow.cpp), with the API mutex and the session mutex held.
extern NetloomWiresharkSession* activeFollowSession;
void cancelFollowLocked(NetloomWiresharkSession& session);
// From the UDP stream-index tap: Wireshark 4.0 records no datagram without payload.
void followEmptyUDPDatagramLocked(NetloomWiresharkSession& session, const packet_info* pinfo,
                                  std::uint32_t udpStream, std::uint32_t udpLength);

}  // namespace vantler::wireshark
