/*
 * Runs callbacks inside libwireshark's setjmp-based exception frame and turns a Wireshark-group
 * exception into a WiresharkCriticalException record, closing a packet memory scope the exception
 * left open. Sessions queue those records, and when failing they adopt the exception's reason as
 * their unavailable reason before releasing libwireshark. The C entry points hand records out as
 * calloc'd reports: either the oldest, which is removed, or the newest, which is left in place.
 */
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <epan/exceptions.h>
#include <epan/wmem_scopes.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

// No C++ object with a destructor lives in this frame: a Wireshark exception returns here by
// longjmp.
bool RunInsideExceptionFrame(void (*body)(void*), void* data, std::uint64_t* group,
                             std::uint64_t* code) {
  // Catches every code of the Wireshark group; exceptions of other groups are not caught by this
  // frame.
  static const except_id_t catchList[] = {{XCEPT_GROUP_WIRESHARK, XCEPT_CODE_ANY}};
  struct except_stacknode node;
  struct except_catch handler;
  // Declared volatile so its value is defined after a longjmp returns through setjmp.
  volatile bool threw = false;
  except_setup_try(&node, &handler, catchList, 1);
  // setjmp answers nonzero only when an exception jumps back, and the group and code are read from
  // the handler before the frame is popped.
  if (setjmp(handler.except_jmp)) {
    threw = true;
    *group = handler.except_obj.except_id.except_group;
    *code = handler.except_obj.except_id.except_code;
  } else {
    body(data);
  }
  except_free(handler.except_obj.except_dyndata);
  // Both paths pop the frame, leaving libwireshark's handler stack as it was before the call.
  except_pop();
  return threw;
}

}  // namespace

// CatchWiresharkException reads this before touching wmem_packet_scope; while it is false, that
// step is skipped.
bool packetScopeAvailable = false;

const char* ExceptionNameForCode(std::uint64_t code) {
  static constexpr const char* names[] = {
      "BoundsError",    "ContainedBoundsError", "ReportedBoundsError", "FragmentBoundsError",
      "TypeError",      "DissectorError",       "ScsiBoundsError",     "OutOfMemoryError",
      "ReassemblyError"};
  // Codes 1 to 9 map to the table in order, so 4 gives FragmentBoundsError; 0 or anything above 9
  // gives Unknown.
  if (code >= 1 && code <= 9) return names[code - 1];
  return "Unknown";
}

WiresharkCriticalException MakeCriticalException(std::string_view operation, std::uint64_t group,
                                                 std::uint64_t code,
                                                 std::optional<std::uint64_t> packetIdentifier) {
  WiresharkCriticalException exception;
  exception.exceptionGroup = group;
  exception.exceptionCode = code;
  // An empty operation falls back to a generic phrase, so the reason sentence never has a gap.
  exception.operation = operation.empty() ? "running Wireshark" : std::string(operation);
  exception.exceptionName = ExceptionNameForCode(code);
  exception.reason = "Wireshark raised a critical exception while " + exception.operation +
                     ". Netloom stopped this operation to keep the app running.";
  if (packetIdentifier) {
    exception.packetIdentifier = *packetIdentifier;
    exception.hasPacketIdentifier = true;
  }
  return exception;
}

std::optional<WiresharkCriticalException> CatchWiresharkException(
    std::string_view operation, std::optional<std::uint64_t> packetIdentifier, void (*body)(void*),
    void* data) {
  std::uint64_t group = 0;
  std::uint64_t code = 0;
  if (!RunInsideExceptionFrame(body, data, &group, &code)) return std::nullopt;
  // An exception that left a dissection half-way leaves its packet memory scope open; the next
  // dissection would refuse to open it again.
  if (packetScopeAvailable) {
    wmem_allocator_t* packetScope = wmem_packet_scope();
    if (wmem_in_scope(packetScope)) wmem_leave_scope(packetScope);
  }
  return MakeCriticalException(operation, group, code, packetIdentifier);
}

char* DuplicateText(std::string_view text) {
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

NetloomWiresharkExceptionReport* CopyExceptionReport(const WiresharkCriticalException& exception) {
  auto* report = static_cast<NetloomWiresharkExceptionReport*>(
      std::calloc(1, sizeof(NetloomWiresharkExceptionReport)));
  if (report == nullptr) return nullptr;
  report->exceptionGroup = exception.exceptionGroup;
  report->exceptionCode = exception.exceptionCode;
  report->packetIdentifier = exception.packetIdentifier;
  report->hasPacketIdentifier = exception.hasPacketIdentifier;
  // Empty texts stay NULL in the report. Only the reason is required: if copying it fails, the
  // partial report is destroyed and NULL is answered.
  if (!exception.operation.empty()) report->operation = DuplicateText(exception.operation);
  if (!exception.exceptionName.empty())
    report->exceptionName = DuplicateText(exception.exceptionName);
  report->reason = DuplicateText(exception.reason);
  if (report->reason == nullptr) {
    NetloomWiresharkExceptionReportDestroy(report);
    return nullptr;
  }
  return report;
}

void recordCriticalExceptionLocked(NetloomWiresharkSession& session,
                                   WiresharkCriticalException exception, bool replaceReason) {
  // The first reason stays unless the caller asks to replace it, but every exception is queued
  // either way.
  if (replaceReason || session.unavailableReason.empty())
    session.unavailableReason = exception.reason;
  session.criticalExceptions.push_back(std::move(exception));
}

void failWithCriticalExceptionLocked(NetloomWiresharkSession& session,
                                     WiresharkCriticalException exception) {
  recordCriticalExceptionLocked(session, std::move(exception), true);
  // The reason is copied before the release, so the release gets a value independent of
  // session.unavailableReason.
  const std::string reason = session.unavailableReason;
  releaseWiresharkResourcesLocked(session, reason, true);
}

std::optional<WiresharkCriticalException> FreeEpanDissect(
    epan_dissect_t*& holder, std::string_view operation,
    std::optional<std::uint64_t> packetIdentifier) {
  if (holder == nullptr) return std::nullopt;
  // The holder is cleared before the free, so even if the free raises, no caller frees the same
  // dissection twice.
  epan_dissect_t* dissector = std::exchange(holder, nullptr);
  auto body = [dissector] { epan_dissect_free(dissector); };
  return CatchWiresharkException(operation, packetIdentifier, body);
}

}  // namespace vantler::wireshark

using vantler::wireshark::CopyExceptionReport;

extern "C" {

NetloomWiresharkExceptionReport* NetloomWiresharkSessionCopyNextCriticalException(
    NetloomWiresharkSession* session) {
  if (session == nullptr) return nullptr;
  std::lock_guard lock(session->mutex);
  if (session->criticalExceptions.empty()) return nullptr;
  NetloomWiresharkExceptionReport* report =
      CopyExceptionReport(session->criticalExceptions.front());
  // The exception is removed only after its report was built, so a failed allocation leaves it for
  // the next call.
  if (report != nullptr) session->criticalExceptions.pop_front();
  return report;
}

NetloomWiresharkExceptionReport* NetloomWiresharkSessionCopyLastCriticalException(
    NetloomWiresharkSession* session) {
  if (session == nullptr) return nullptr;
  std::lock_guard lock(session->mutex);
  if (session->criticalExceptions.empty()) return nullptr;
  // Peeks at the newest exception without removing it.
  return CopyExceptionReport(session->criticalExceptions.back());
}

void NetloomWiresharkExceptionReportDestroy(NetloomWiresharkExceptionReport* report) {
  // free ignores NULL, so fields left unset need no check.
  if (report == nullptr) return;
  std::free(report->operation);
  std::free(report->exceptionName);
  std::free(report->reason);
  std::free(report);
}

}  // extern "C"
