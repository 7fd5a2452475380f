#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <epan/column-info.h>
#include <epan/column.h>
#include <epan/proto.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler::wireshark {

namespace {

constexpr const char* kServerNameField = "tls.handshake.extensions_server_name";
constexpr const char* kNoColumnsReason =
    "Wireshark produced neither a protocol nor an info text for this packet.";
constexpr const char* kNoSessionReason = "Wireshark session is not available.";

}  // namespace

void WiresharkColumnInfo::setUpSummaryColumns() {
  col_setup(&info, 2);
  // 4.0's col_setup leaves the items uninitialised; col_finalize expects them zeroed.
  std::memset(static_cast<void*>(info.columns), 0, sizeof(col_item_t) * 2);
  info.columns[0].col_fmt = COL_PROTOCOL;
  info.columns[1].col_fmt = COL_INFO;
  col_finalize(&info);
  initialized = true;
}

namespace {

void CopyColumnText(const WiresharkColumnInfo& columns, int format, std::string& text) {
  const char* value =
      columns.initialized ? col_get_text(const_cast<column_info*>(&columns.info), format) : nullptr;
  if (value != nullptr)
    text.assign(value);
  else
    text.clear();
}

}  // namespace

void WiresharkColumnInfo::copyProtocolText(std::string& text) const {
  CopyColumnText(*this, COL_PROTOCOL, text);
}

void WiresharkColumnInfo::copyInfoText(std::string& text) const {
  CopyColumnText(*this, COL_INFO, text);
}

std::string WiresharkColumnInfo::protocolText() const {
  std::string text;
  copyProtocolText(text);
  return text;
}

std::string WiresharkColumnInfo::infoText() const {
  std::string text;
  copyInfoText(text);
  return text;
}

// Depth-first, pre-order; a matching node with an empty value is passed over.
void FindServerName(proto_node* node, std::string& serverName) {
  for (proto_node* child = node->first_child; child != nullptr && serverName.empty();
       child = child->next) {
    const field_info* field = PNODE_FINFO(child);
    if (field != nullptr && field->hfinfo != nullptr && field->hfinfo->abbrev != nullptr &&
        std::strcmp(field->hfinfo->abbrev, kServerNameField) == 0) {
      char* value =
          fvalue_to_string_repr(nullptr, &field->value, FTREPR_DISPLAY, field->hfinfo->display);
      if (value != nullptr) serverName = value;
      g_free(value);
      if (!serverName.empty()) return;
    }
    FindServerName(child, serverName);
  }
}

namespace {

void resetToFailure(WiresharkDissectionResult& result, const std::string& error) {
  result.clear();
  result.error = error;
}

// A summary pass: protocol and info columns; the server-name pass also builds a tree that is
// never shown and holds only the server-name field. Dissectors and columns live as long as the
// session owns libwireshark, as tshark keeps them for a whole file.
void runSecondPassLocked(NetloomWiresharkSession& session, const PacketContextView& view,
                         bool serverNamePass, WiresharkDissectionResult& result) {
  result.clear();
  if (!ensureActiveSessionLocked(session)) {
    result.error = session.unavailableReason;
    return;
  }
  const std::uint32_t* frameEntry = session.packetFrames.find(view.packetIdentifier);
  if (frameEntry == nullptr) {
    if (!observePacketLocked(session, view)) {
      result.error = session.unavailableReason;
      return;
    }
    frameEntry = session.packetFrames.find(view.packetIdentifier);
  }
  packet_provider_data& provider = *session.provider;
  MergeInterfaceMetadata(provider, view);
  frame_data* frame = nullptr;
  if (frameEntry != nullptr && *frameEntry != 0)
    frame = frame_data_sequence_find(provider.frames, *frameEntry);
  if (frame == nullptr) {
    result.error = "Wireshark first-pass frame state was not available for this packet.";
    return;
  }
  // Frames mostly come in order, and a large file's frame states are far beyond any cache: the
  // next one is fetched while libwireshark works on this one.
  if (const frame_data* next = frame_data_sequence_find(provider.frames, *frameEntry + 1))
    for (std::size_t at = 0; at < sizeof *next; at += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(next) + at);
  WiresharkRecord record(view);
  if (!record.initialized) {
    result.error = record.error;
    return;
  }
  if (!session.summaryColumns) {
    session.summaryColumns = std::make_unique<WiresharkColumnInfo>();
    session.summaryColumns->setUpSummaryColumns();
  }
  epan_dissect_t*& holder = serverNamePass ? session.serverNameDissector : session.summaryDissector;
  if (holder == nullptr) {
    epan_dissect_t* created = nullptr;
    epan_t* epan = session.epanSession;
    const gboolean tree = serverNamePass ? TRUE : FALSE;
    auto create = [&created, epan, tree] { created = epan_dissect_new(epan, tree, FALSE); };
    if (auto exception = CatchWiresharkException("creating Wireshark second-pass dissector",
                                                 std::nullopt, create)) {
      failWithCriticalExceptionLocked(session, std::move(*exception));
      result.error = session.unavailableReason;
      return;
    }
    if (created == nullptr) {
      result.error = "Wireshark could not allocate a second-pass dissector.";
      return;
    }
    holder = created;
  }
  epan_dissect_t* dissector = holder;
  column_info* columnInfo = &session.summaryColumns->info;

  auto failDuringDissection = [&](WiresharkCriticalException exception) {
    recordCriticalExceptionLocked(session, std::move(exception), true);
    const std::string reason = session.unavailableReason;
    releaseWiresharkResourcesLocked(session, reason, true);
    resetToFailure(result, session.unavailableReason);
  };

  const int serverNameField =
      serverNamePass ? WiresharkRuntime::shared(nullptr).serverNameField : -1;
  if (auto exception = runSecondPassDissectionLocked(session, view, frame, record, dissector,
                                                     columnInfo, nullptr, serverNameField))
    return failDuringDissection(std::move(*exception));

  session.summaryColumns->copyProtocolText(result.protocol);
  session.summaryColumns->copyInfoText(result.info);
  if (dissector->tree != nullptr) FindServerName(dissector->tree, result.serverName);

  auto reset = [dissector] { epan_dissect_reset(dissector); };
  if (auto exception =
          CatchWiresharkException("resetting Wireshark second-pass dissector", std::nullopt, reset))
    return failDuringDissection(std::move(*exception));
  result.ok = !result.protocol.empty() || !result.info.empty();
}

bool opensTLSLocked(const NetloomWiresharkSession& session, const PacketContextView& view) {
  const std::uint32_t* frame = session.packetFrames.find(view.packetIdentifier);
  return frame != nullptr && *frame < session.tlsOpeningFrames.size() &&
         session.tlsOpeningFrames[*frame];
}

// The summary of one packet, in the session's reused result: valid until the session's next
// summary.
const WiresharkDissectionResult& summarizeLocked(NetloomWiresharkSession& session,
                                                 const PacketContextView& view) {
  session.criticalExceptions.clear();
  WiresharkDissectionResult* result = &session.summaryResult;
  WiresharkDissectionResult& treePass = session.treePassResult;
  auto& observed = session.lastObservedColumns;
  bool treePassDone = false;
  if (observed && observed->packetIdentifier == view.packetIdentifier &&
      ownsWiresharkLocked(session)) {
    result->clear();
    result->protocol = std::move(observed->protocol);
    result->info = std::move(observed->info);
    result->ok = !result->protocol.empty() || !result->info.empty();
    observed.reset();
  } else if (opensTLSLocked(session, view)) {
    // Such a packet's texts ask for the tree pass, so that pass alone gives its columns too:
    // a plain pass spared, about 100,000 instructions per TLS stream (4% of a mixed loopback
    // load's dissection, 6% of a TLS one). A tree changes no column of these packets (tshark
    // with and without one, on every TLS fixture and 6,000 damaged client hellos). Its server
    // name counts only where the texts ask.
    runSecondPassLocked(session, view, true, *result);
    treePassDone = result->ok || !session.criticalExceptions.empty();
    if (!treePassDone)
      runSecondPassLocked(session, view, false, *result);
    else if (!result->ok || !HintsAtServerName(result->protocol, result->info))
      result->serverName.clear();
  } else {
    runSecondPassLocked(session, view, false, *result);
  }
  // Every TLS packet's texts ask for a tree pass, about 58,000 instructions each (16% more for
  // a mixed loopback load's dissection, 26% for a TLS one): none where the info shows that it
  // would find no server name.
  if (!treePassDone && result->ok && HintsAtServerName(result->protocol, result->info) &&
      !NamesOnlyTLSRecordsWithoutServerName(result->info)) {
    runSecondPassLocked(session, view, true, treePass);
    if (!treePass.ok && !session.criticalExceptions.empty())
      result = &treePass;
    else
      result->serverName.swap(treePass.serverName);
  }
  if (!result->ok && result->error.empty()) {
    // An owning session has no unavailable reason: say what really happened.
    result->error =
        session.unavailableReason.empty() ? kNoColumnsReason : session.unavailableReason;
  }
  return *result;
}

char* DuplicateNonEmpty(const std::string& text) {
  return text.empty() ? nullptr : DuplicateText(text);
}

const char* TextOrNull(const std::string& text) {
  return text.empty() ? nullptr : text.c_str();
}

// The packet's summary as a view lent to a visitor: valid until the session's next summary.
NetloomWiresharkSummaryView summaryViewLocked(NetloomWiresharkSession& session,
                                              const NetloomWiresharkPacketContext& context) {
  NetloomWiresharkSummaryView summary{};
  const PacketContextView view = ContextViewFromC(context);
  const WiresharkDissectionResult& result = summarizeLocked(session, view);
  if (!result.ok) {
    summary.error = result.error.c_str();
    return summary;
  }
  summary.ok = true;
  summary.protocol = TextOrNull(result.protocol);
  summary.info = TextOrNull(result.info);
  summary.serverName = TextOrNull(result.serverName);
  if (const std::uint64_t* stream = session.packetStreams.find(view.packetIdentifier)) {
    summary.hasStreamIdentifier = true;
    summary.streamIdentifier = *stream;
  }
  return summary;
}

}  // namespace

bool HintsAtServerName(std::string_view protocol, std::string_view info) {
  return containsIgnoringASCIICase(protocol, "tls") ||
         containsIgnoringASCIICase(info, "client hello") ||
         containsIgnoringASCIICase(info, "server name");
}

bool NamesOnlyTLSRecordsWithoutServerName(std::string_view info) {
  // libwireshark's own names for what a TLS record holds; a server name comes only in a client
  // hello, which the info would name. Anything else (a foreign text, a cut-off name) may hide one.
  static constexpr std::string_view kWithoutServerName[] = {
      "Application Data",       "Change Cipher Spec",   "Encrypted Handshake Message",
      "Encrypted Alert",        "Server Hello",         "Certificate",
      "Server Key Exchange",    "Server Hello Done",    "Client Key Exchange",
      "Certificate Request",    "Certificate Verify",   "Finished",
      "New Session Ticket",     "Hello Retry Request",  "Encrypted Extensions",
      "Continuation Data",      "Ignored Unknown Record", "Certificate Status",
      "Hello Request",          "Hello Verify Request", "Key Update",
      "End of Early Data",
  };
  constexpr std::string_view kAlert = "Alert (Level: ";  // its description holds a ", "
  constexpr std::string_view kSeparator = ", ";
  // A full info column may have lost a client hello at its end.
  if (info.empty() || info.size() >= COL_MAX_INFO_LEN - 1) return false;
  for (;;) {
    std::size_t end = 0;
    if (info.starts_with(kAlert)) {
      end = info.find(')');
      if (end == std::string_view::npos) return false;
      // "Alert (Level: Fatal, Description: Handshake Failure)" and nothing more inside
      const std::string_view inside = info.substr(kAlert.size(), end - kAlert.size());
      const std::size_t comma = inside.find(kSeparator);
      if (comma == std::string_view::npos ||
          inside.find(kSeparator, comma + 1) != std::string_view::npos ||
          !inside.substr(comma).starts_with(", Description: "))
        return false;
      ++end;
    } else {
      end = std::min(info.find(kSeparator), info.size());
      if (std::ranges::find(kWithoutServerName, info.substr(0, end)) ==
          std::end(kWithoutServerName))
        return false;
    }
    if (end == info.size()) return true;
    if (!info.substr(end).starts_with(kSeparator)) return false;
    info.remove_prefix(end + kSeparator.size());
  }
}

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

extern "C" {

NetloomWiresharkSummaryResult* NetloomWiresharkSessionSummarizePacket(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context) {
  auto* summary = static_cast<NetloomWiresharkSummaryResult*>(
      std::calloc(1, sizeof(NetloomWiresharkSummaryResult)));
  if (summary == nullptr) return nullptr;
  if (session == nullptr || context == nullptr) {
    summary->error = DuplicateText(kNoSessionReason);
    return summary;
  }
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  const WiresharkDissectionResult& result = summarizeLocked(*session, ContextViewFromC(*context));
  if (result.ok) {
    summary->ok = true;
    summary->protocol = DuplicateNonEmpty(result.protocol);
    summary->info = DuplicateNonEmpty(result.info);
    summary->serverName = DuplicateNonEmpty(result.serverName);
  } else {
    summary->error = DuplicateText(result.error);
  }
  return summary;
}

void NetloomWiresharkSessionVisitPacketSummary(NetloomWiresharkSession* session,
                                               const NetloomWiresharkPacketContext* context,
                                               NetloomWiresharkSummaryVisitor visit,
                                               void* visitData) {
  if (visit == nullptr) return;
  NetloomWiresharkSummaryView summary{};
  if (session == nullptr || context == nullptr) {
    summary.error = kNoSessionReason;
    visit(visitData, &summary);
    return;
  }
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  summary = summaryViewLocked(*session, *context);
  visit(visitData, &summary);
}

size_t NetloomWiresharkSessionVisitPacketSummaries(NetloomWiresharkSession* session,
                                                   const NetloomWiresharkPacketContext* contexts,
                                                   size_t count,
                                                   NetloomWiresharkSummaryRunVisitor visit,
                                                   void* visitData) {
  if (visit == nullptr || count == 0) return 0;
  if (session == nullptr || contexts == nullptr) {
    NetloomWiresharkSummaryView summary{};
    summary.error = kNoSessionReason;
    visit(visitData, 0, &summary);
    return 1;
  }
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  for (size_t i = 0; i < count; ++i) {
    const NetloomWiresharkSummaryView summary = summaryViewLocked(*session, contexts[i]);
    if (!visit(visitData, i, &summary) || !summary.ok) return i + 1;
  }
  return count;
}

bool NetloomWiresharkSessionStreamIdentifier(NetloomWiresharkSession* session,
                                             uint64_t packetIdentifier,
                                             uint64_t* streamIdentifier) {
  if (session == nullptr || streamIdentifier == nullptr) return false;
  std::lock_guard lock(session->mutex);
  const std::uint64_t* found = session->packetStreams.find(packetIdentifier);
  if (found == nullptr) return false;
  *streamIdentifier = *found;
  return true;
}

void NetloomWiresharkSummaryResultDestroy(NetloomWiresharkSummaryResult* result) {
  if (result == nullptr) return;
  std::free(result->error);
  std::free(result->protocol);
  std::free(result->info);
  std::free(result->serverName);
  std::free(result);
}

}  // extern "C"
