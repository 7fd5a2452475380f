#pragma once

// The procedural interface over libwireshark. Plain functions with C linkage, plain structures
// and one opaque session handle, so that no libwireshark header reaches the callers.
//
// Result records are allocated zero-filled by the bridge (calloc, texts strdup) and are freed only
// by their own destroy function; every destroy function ignores NULL. Texts passed in are
// NUL-terminated UTF-8 borrowed for the call; NULL counts as "".

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NetloomWiresharkSession NetloomWiresharkSession;

// One packet, borrowed for one call.
typedef struct NetloomWiresharkPacketContext {
  uint64_t packetIdentifier;
  const uint8_t* bytes;
  uint64_t capturedLength;
  uint64_t originalLength;
  int32_t linkLayerType;
  int64_t timestampSeconds;
  uint32_t timestampNanoseconds;
  uint32_t timestampPrecision;
  const char* interfaceName;
  const char* interfaceDescription;
  const char* packetComment;
  uint32_t interfaceID;
  uint32_t sectionNumber;
  uint32_t packetFlags;
  bool hasPacketFlags;
  bool hasTimestampPrecision;
  bool isClassicPCAP;
} NetloomWiresharkPacketContext;

typedef struct NetloomWiresharkStreamIndexUpdate {
  uint64_t packetIdentifier;
  uint64_t streamIdentifier;
} NetloomWiresharkStreamIndexUpdate;

typedef struct NetloomWiresharkStreamIndexResult {
  NetloomWiresharkStreamIndexUpdate* updates;
  size_t count;
} NetloomWiresharkStreamIndexResult;

typedef struct NetloomWiresharkFollowCandidateResult {
  bool ok;
  char* error;
  uint64_t* packetIdentifiers;
  size_t count;
} NetloomWiresharkFollowCandidateResult;

typedef struct NetloomWiresharkExceptionReport {
  uint64_t exceptionGroup;
  uint64_t exceptionCode;
  uint64_t packetIdentifier;
  bool hasPacketIdentifier;
  char* operation;
  char* exceptionName;
  char* reason;
} NetloomWiresharkExceptionReport;

typedef struct NetloomWiresharkSummaryResult {
  bool ok;
  char* error;
  char* protocol;
  char* info;
  char* serverName;
} NetloomWiresharkSummaryResult;

// A summary lent for one visit: its texts stay valid until the visitor returns.
typedef struct NetloomWiresharkSummaryView {
  bool ok;
  const char* error;     // set when not ok
  const char* protocol;  // NULL when none
  const char* info;
  const char* serverName;
  bool hasStreamIdentifier;
  uint64_t streamIdentifier;
} NetloomWiresharkSummaryView;
typedef void (*NetloomWiresharkSummaryVisitor)(void* data,
                                               const NetloomWiresharkSummaryView* summary);
// `index` counts from the run's first packet; answers whether the run goes on.
typedef bool (*NetloomWiresharkSummaryRunVisitor)(void* data, size_t index,
                                                  const NetloomWiresharkSummaryView* summary);

// Display filters and the inspection tree.
typedef struct NetloomDisplayFilterDiagnostic {
  int32_t severity;  // 0 warning, 1 error
  char* message;
  uint64_t startOffset;  // bytes into the expression as given, before trimming
  uint64_t length;
  bool hasRange;
} NetloomDisplayFilterDiagnostic;

typedef struct NetloomDisplayFilterValidationResult {
  int32_t status;  // 0 valid, 1 invalid, 2 unavailable
  char* normalizedExpression;
  NetloomDisplayFilterDiagnostic* diagnostics;
  size_t diagnosticCount;
} NetloomDisplayFilterValidationResult;

typedef struct NetloomDisplayFilterMatchResult {
  bool evaluated;
  bool matched;
  char* error;
} NetloomDisplayFilterMatchResult;

typedef struct NetloomWiresharkByteSource {
  char* identifier;
  char* name;
  uint8_t* bytes;
  uint64_t length;
} NetloomWiresharkByteSource;

typedef struct NetloomWiresharkByteRange {
  uint64_t offset;
  uint64_t length;
  uint8_t bitOffset;
  uint8_t bitLength;
  bool hasBitRange;
  char* sourceID;
} NetloomWiresharkByteRange;

typedef struct NetloomWiresharkDetailNode {
  char* identifier;
  char* name;
  char* label;
  char* fieldName;
  char* value;
  char* rawValue;
  char* displayFilterExpression;
  char* kind;      // "layer", "field" or "warning"
  char* severity;  // "normal", "info", "warning" or "error"
  NetloomWiresharkByteRange* byteRange;
  uint64_t jumpTargetPacketIdentifier;
  bool hasJumpTarget;
  struct NetloomWiresharkDetailNode* children;
  uint64_t childCount;
} NetloomWiresharkDetailNode;

typedef struct NetloomWiresharkInspectionResult {
  bool ok;
  char* error;
  char* serverName;
  NetloomWiresharkByteSource* byteSources;
  uint64_t byteSourceCount;
  NetloomWiresharkDetailNode* detailNodes;
  uint64_t detailNodeCount;
} NetloomWiresharkInspectionResult;

// Stream following: one follower per process; records come back oldest first.
typedef enum NetloomWiresharkFollowDirection {
  NetloomWiresharkFollowBothDirections = 0,
  NetloomWiresharkFollowClientToServer = 1,
  NetloomWiresharkFollowServerToClient = 2
} NetloomWiresharkFollowDirection;

typedef struct NetloomWiresharkFollowRecord {
  bool isServer;
  uint64_t packetIdentifier;
  uint32_t sequenceNumber;  // 0 for UDP
  int64_t timestampSeconds;
  int32_t timestampNanoseconds;
  uint8_t* payload;  // NULL when empty
  uint64_t payloadLength;
} NetloomWiresharkFollowRecord;

typedef struct NetloomWiresharkFollowResult {
  int32_t protocol;  // 0 TCP, 1 UDP
  bool ok;
  bool truncated;
  char* error;
  char* clientAddress;
  char* serverAddress;
  uint16_t clientPort;
  uint16_t serverPort;
  uint64_t clientByteCount;
  uint64_t serverByteCount;
  NetloomWiresharkFollowRecord* records;
  uint64_t recordCount;
} NetloomWiresharkFollowResult;

// Starts the process-wide runtime that every session shares, if it has not started; the first
// configuration directory given, here or to a session, is the one it keeps.
void NetloomWiresharkRuntimeStart(const char* configurationDirectory);

// Sessions and ownership.
NetloomWiresharkSession* NetloomWiresharkSessionCreate(bool disabled, bool live,
                                                       const char* configurationDirectory);
void NetloomWiresharkSessionDestroy(NetloomWiresharkSession* session);
void NetloomWiresharkSessionReleaseResources(NetloomWiresharkSession* session);
bool NetloomWiresharkSessionIsAvailable(NetloomWiresharkSession* session);
// A copy the caller owns and releases with free(): a borrowed pointer could be rewritten by
// another session's hand-over while the caller reads it. NULL only when allocation fails.
char* NetloomWiresharkSessionUnavailableReason(NetloomWiresharkSession* session);
bool NetloomWiresharkSessionOwnsWireshark(NetloomWiresharkSession* session,
                                          uint64_t* activationCount);
// Changes, without any lock, whenever a session takes libwireshark or lets it go: a session that
// owned libwireshark when the value was read still owns it while the value stays the same.
uint64_t NetloomWiresharkOwnershipGeneration(void);
// How many epan sessions the process has made. libwireshark 4.0 keeps about 11 MB of name tables
// per epan session until the process ends, so this is what the engine keeps low.
uint64_t NetloomWiresharkCreatedEpanSessionCount(void);
// True once the process has begun to exit: libwireshark then turns every call away for good, so
// that no thread is inside it while the libraries it uses clean up after themselves.
bool NetloomWiresharkClosedForExit(void);

// Secrets.
void NetloomWiresharkSetTLSKeyLogFile(const char* path);
bool NetloomWiresharkSessionAddDecryptionSecrets(NetloomWiresharkSession* session,
                                                 uint32_t secretsType, const uint8_t* bytes,
                                                 size_t byteCount);

// First pass.
bool NetloomWiresharkSessionObservePacket(NetloomWiresharkSession* session,
                                          const NetloomWiresharkPacketContext* context);
// The same, dropping the packet's stream updates, which no caller will copy (the session keeps
// every packet's stream).
bool NetloomWiresharkSessionObservePacketKeepingStreams(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context);
// The same for a run of packets in turn, the locks taken once for all of them. After each
// packet observed, `goOn(data, index)` (index from the run's first packet) says whether the run
// goes on; a failed observation ends it too, its reason and critical exceptions kept as after a
// single one. Answers how many packets the run took, the failed one included.
typedef bool (*NetloomWiresharkObservationRunGate)(void* data, size_t index);
size_t NetloomWiresharkSessionObservePacketsKeepingStreams(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* contexts, size_t count,
    NetloomWiresharkObservationRunGate goOn, void* goOnData);
NetloomWiresharkStreamIndexResult* NetloomWiresharkSessionCopyPendingStreamIndexUpdates(
    NetloomWiresharkSession* session);
bool NetloomWiresharkSessionFinishFirstPass(NetloomWiresharkSession* session);
// How many packets the first pass will observe: the session's tables are made that large at
// once whenever it takes libwireshark, instead of growing (and being copied) as packets come.
void NetloomWiresharkSessionExpectPackets(NetloomWiresharkSession* session, uint64_t count);
bool NetloomWiresharkSessionCanFollowObservedPacket(NetloomWiresharkSession* session,
                                                    uint64_t packetIdentifier);
bool NetloomWiresharkSessionCanFollowObservedPackets(NetloomWiresharkSession* session,
                                                     const uint64_t* packetIdentifiers,
                                                     size_t count);
NetloomWiresharkFollowCandidateResult* NetloomWiresharkSessionCopyFollowStreamCandidates(
    NetloomWiresharkSession* session, uint64_t packetIdentifier, uint64_t maximumCount);

// Second pass.
bool NetloomWiresharkSessionStreamIdentifier(NetloomWiresharkSession* session,
                                             uint64_t packetIdentifier, uint64_t* streamIdentifier);
NetloomWiresharkSummaryResult* NetloomWiresharkSessionSummarizePacket(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context);
// The same summary with the packet's stream, lent to `visit` rather than copied, so that a load
// allocates nothing per packet for it. `visit` runs once, under the session's locks: it must not
// call the bridge.
void NetloomWiresharkSessionVisitPacketSummary(NetloomWiresharkSession* session,
                                               const NetloomWiresharkPacketContext* context,
                                               NetloomWiresharkSummaryVisitor visit,
                                               void* visitData);
// The same for a run of packets in turn, the locks taken once for all of them: each summary is
// lent to `visit` like the one above. The run ends after a failed summary (whose critical
// exceptions the session keeps, as after a single one) or a visit that answers false. Answers
// how many packets were visited.
size_t NetloomWiresharkSessionVisitPacketSummaries(NetloomWiresharkSession* session,
                                                   const NetloomWiresharkPacketContext* contexts,
                                                   size_t count,
                                                   NetloomWiresharkSummaryRunVisitor visit,
                                                   void* visitData);

// Stream following. Begin and Process report failures through the session's unavailable reason;
// Process answers -1 on failure, 0 to go on, 1 once a limit is exceeded.
bool NetloomWiresharkSessionBeginFollowStream(NetloomWiresharkSession* session,
                                              const NetloomWiresharkPacketContext* context,
                                              NetloomWiresharkFollowDirection direction);
int32_t NetloomWiresharkSessionProcessFollowPacket(NetloomWiresharkSession* session,
                                                   const NetloomWiresharkPacketContext* context,
                                                   uint64_t maximumPayloadBytes,
                                                   uint64_t maximumRecordCount,
                                                   NetloomWiresharkFollowDirection direction);
NetloomWiresharkFollowResult* NetloomWiresharkSessionFinishFollowStream(
    NetloomWiresharkSession* session, uint64_t maximumPayloadBytes, uint64_t maximumRecordCount,
    NetloomWiresharkFollowDirection direction);
void NetloomWiresharkSessionCancelFollowStream(NetloomWiresharkSession* session);
void NetloomWiresharkFollowResultDestroy(NetloomWiresharkFollowResult* result);

// Critical exceptions.
NetloomWiresharkExceptionReport* NetloomWiresharkSessionCopyNextCriticalException(
    NetloomWiresharkSession* session);
NetloomWiresharkExceptionReport* NetloomWiresharkSessionCopyLastCriticalException(
    NetloomWiresharkSession* session);

void NetloomWiresharkStreamIndexResultDestroy(NetloomWiresharkStreamIndexResult* result);
void NetloomWiresharkFollowCandidateResultDestroy(NetloomWiresharkFollowCandidateResult* result);
void NetloomWiresharkExceptionReportDestroy(NetloomWiresharkExceptionReport* report);
void NetloomWiresharkSummaryResultDestroy(NetloomWiresharkSummaryResult* result);

// Display filters and the inspection tree.
NetloomDisplayFilterValidationResult* NetloomWiresharkValidateDisplayFilter(
    const char* expression, const char* configurationDirectory);
NetloomDisplayFilterValidationResult* NetloomWiresharkSessionActivateDisplayFilter(
    NetloomWiresharkSession* session, const char* expression, uint64_t generation);
NetloomDisplayFilterMatchResult* NetloomWiresharkSessionEvaluateDisplayFilter(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context,
    uint64_t generation);
void NetloomWiresharkSessionClearDisplayFilter(NetloomWiresharkSession* session);
NetloomWiresharkInspectionResult* NetloomWiresharkSessionInspectPacket(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context);
void NetloomDisplayFilterValidationResultDestroy(NetloomDisplayFilterValidationResult* result);
void NetloomDisplayFilterMatchResultDestroy(NetloomDisplayFilterMatchResult* result);
void NetloomWiresharkInspectionResultDestroy(NetloomWiresharkInspectionResult* result);

#ifdef __cplusplus
}
#endif
