// Display filters: compiled by libwireshark, one per session under the engine's generation, and
// evaluated on single packets through the second pass.

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <epan/dfilter/dfilter.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"

namespace vantler::wireshark {

namespace {

constexpr const char* kReferenceMessage =
    "Macros and selected-frame $field references are not supported.";
constexpr const char* kCompileFallback = "Wireshark could not compile this display filter.";
constexpr const char* kStaleGeneration =
    "The Wireshark display-filter generation is no longer active.";
constexpr const char* kInvalidRequest = "The Wireshark display-filter request is invalid.";
constexpr const char* kEvaluationFallback = "Wireshark could not evaluate this packet.";
constexpr const char* kDeprecatedPrefix = "Deprecated display-filter token: ";

// libwireshark 4.0's compiler takes time that grows with the square of three things, each bounded
// so that every accepted filter compiles in well under a second here:
// - the whole expression: 64 KiB of the cheapest terms ("ip||ip||...", 16,384 of them) took
//   0.8 s, of sets, comparisons or calls joined by and/or 0.1-0.5 s;
// - arithmetic within one comparison: "frame.len*1*1..." took 0.11 s at 2,048 operators and 7 s
//   at 16,000; at 512 an operator, 64 KiB of such comparisons took 0.6 s;
// - the values of one set: 0.11 s at 8,192, 2.3 s at 32,700; four sets of 8,192 took 0.4 s.
// Parentheses, calls and slices cost little: the parser refuses nesting beyond 100 levels, and
// 13,000 slices in a row took 15 ms.
constexpr std::size_t kMaximumFilterBytes = 65536;
constexpr std::size_t kMaximumArithmeticPerComparison = 512;
constexpr std::size_t kMaximumSetValues = 8192;

// kUnavailable is the default status, so a copy that never reached the compiler reports
// unavailability rather than validity.
enum : std::int32_t { kValid = 0, kInvalid = 1, kUnavailable = 2 };
enum : std::int32_t { kWarning = 0, kError = 1 };

struct DisplayFilterDiagnosticCopy {
  std::int32_t severity = kError;
  std::string message;
  std::uint64_t startOffset = 0;
  std::uint64_t length = 0;
  bool hasRange = false;
};

// A plain C++ record of one validation, built under the API mutex and turned into the calloc'd C
// result afterwards. A non-null filter is a compiled filter that the caller must free or hand to
// the session.
struct DisplayFilterValidationCopy {
  std::int32_t status = kUnavailable;
  std::string normalizedExpression;
  std::vector<DisplayFilterDiagnosticCopy> diagnostics;
  dfilter_t* filter = nullptr;
};

bool IsASCIIWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string TrimASCIIWhitespace(const char* text) {
  // Null text is treated as empty.
  std::string_view view = text ? text : "";
  while (!view.empty() && IsASCIIWhitespace(view.front())) view.remove_prefix(1);
  while (!view.empty() && IsASCIIWhitespace(view.back())) view.remove_suffix(1);
  return std::string(view);
}

bool IsReferenceNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

struct ReferenceSpan {
  std::size_t offset;
  std::size_t length;
};

// The first "$" outside string literals: a macro or a field reference.
std::optional<ReferenceSpan> FindReference(std::string_view text) {
  // Tracks whether the scan is inside a double-quoted, single-quoted or raw string. Backslash
  // skips one byte only in the first two kinds. Example: in ip.src == "a$b" or $x.y, the quoted $
  // is skipped and the span covers "$x.y", length 4.
  enum class State { outside, doubleQuoted, singleQuoted, raw } state = State::outside;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (state) {
      case State::outside:
        // An r or R right before a quote opens a raw string, where backslashes do not escape, so
        // only the next quote closes it.
        if ((c == 'r' || c == 'R') && i + 1 < text.size() && text[i + 1] == '"') {
          state = State::raw;
          ++i;
        } else if (c == '"') {
          state = State::doubleQuoted;
        } else if (c == '\'') {
          state = State::singleQuoted;
        } else if (c == '$') {
          std::size_t end = i + 1;
          // A braced reference runs through the closing brace. "${abc" with no brace runs to the
          // end of the text.
          if (end < text.size() && text[end] == '{') {
            const auto close = text.find('}', end);
            end = close == std::string_view::npos ? text.size() : close + 1;
          } else {
            while (end < text.size() && IsReferenceNameByte(text[end])) ++end;
          }
          return ReferenceSpan{i, end - i};
        }
        break;
      case State::doubleQuoted:
      case State::singleQuoted:
        if (c == '\\')
          ++i;
        else if (c == (state == State::doubleQuoted ? '"' : '\''))
          state = State::outside;
        break;
      case State::raw:
        if (c == '"') state = State::outside;
        break;
    }
  }
  return std::nullopt;
}

// ':' and '-' count as word bytes, so MAC and IPv6 literals such as 00:11-22 read as one word.
bool IsWordByte(char c) { return IsReferenceNameByte(c) || c == ':' || c == '-'; }

bool IsAddressWord(std::string_view word) {
  const bool separated = word.find_first_of(".:") != std::string_view::npos;
  return separated &&
         word.find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
}

DisplayFilterDiagnosticCopy CostlyPart(std::string message, std::size_t offset,
                                       std::size_t length) {
  return DisplayFilterDiagnosticCopy{kError, std::move(message), offset, length, true};
}

// Walks the expression as 4.0's scanner splits it, as far as cost goes: words (names, numbers,
// addresses; a "-" inside a word belongs to it, as in MAC addresses), quoted strings, slices, and
// the operators between them. Reports the first place beyond a bound.
std::optional<DisplayFilterDiagnosticCopy> CostlyExpression(std::string_view text) {
  // The byte bound is checked before scanning, and its range covers the whole text.
  if (text.size() > kMaximumFilterBytes)
    return CostlyPart(
        "Display filters are limited to " + std::to_string(kMaximumFilterBytes) + " bytes.", 0,
        text.size());
  std::size_t arithmetic = 0;         // in the comparison being read
  std::optional<std::size_t> values;  // in the set being read, if any
  const auto countArithmetic =
      [&](std::size_t offset, std::size_t length) -> std::optional<DisplayFilterDiagnosticCopy> {
    // The count is incremented before the comparison, so the 513th operator in one comparison is
    // reported at that operator's offset.
    if (++arithmetic <= kMaximumArithmeticPerComparison) return std::nullopt;
    return CostlyPart("Display filters are limited to " +
                          std::to_string(kMaximumArithmeticPerComparison) +
                          " arithmetic operators in one comparison.",
                      offset, length);
  };
  const auto countValue =
      [&](std::size_t offset, std::size_t length) -> std::optional<DisplayFilterDiagnosticCopy> {
    // Values are counted only while inside braces; outside a set this does nothing. The 8,193rd
    // value in a set is reported.
    if (!values || ++*values <= kMaximumSetValues) return std::nullopt;
    return CostlyPart(
        "Display filters are limited to " + std::to_string(kMaximumSetValues) +
            " values in one set.",
        offset, length);
  };
  // Returns '\0' past the end, so look-ahead needs no bound check.
  const auto at = [text](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char c = text[i];
    if (IsASCIIWhitespace(c)) {
      ++i;
    } else if (c == '"' || c == '\'' || ((c == 'r' || c == 'R') && at(i + 1) == '"')) {
      const bool raw = c == 'r' || c == 'R';
      const char quote = raw ? '"' : c;
      for (i += raw ? 2 : 1; i < text.size() && text[i] != quote; ++i)
        if (text[i] == '\\') ++i;
      i = std::min(i + 1, text.size());
      if (auto costly = countValue(start, i - start)) return costly;
    } else if (c == '[') {
      // Slice contents are skipped, so colons and minus signs inside brackets never count as
      // arithmetic. An unclosed bracket ends the scan.
      i = std::min(text.find(']', i), text.size());
    } else if (IsWordByte(c) && c != '-') {
      while (i < text.size() && IsWordByte(text[i])) ++i;
      // A network's prefix length belongs to its address: it is no division.
      if (at(i) == '/' && IsAddressWord(text.substr(start, i - start)))
        for (++i; at(i) >= '0' && at(i) <= '9';) ++i;
      const std::string_view word = text.substr(start, i - start);
      // Logical keywords start a new comparison and reset the operator count. bitwise_and counts
      // as one operator. Any other word is a set value while inside braces.
      if (word == "and" || word == "or" || word == "not" || word == "xor") {
        arithmetic = 0;
      } else if (word == "bitwise_and") {
        if (auto costly = countArithmetic(start, word.size())) return costly;
      } else if (auto costly = countValue(start, word.size())) {
        return costly;
      }
    } else if ((c == '&' || c == '|' || c == '^') && at(i + 1) == c) {
      arithmetic = 0;
      i += 2;
    } else if (c == '!' && at(i + 1) != '=') {
      arithmetic = 0;
      ++i;
    } else if (c == '+' || c == '-' || c == '*' || c == '/' || c == '%' || c == '&') {
      if (auto costly = countArithmetic(start, 1)) return costly;
      ++i;
    } else {
      // Each '{' restarts the set count and '}' ends counting. Parentheses and comparison signs
      // only advance, so both sides of "==" share one arithmetic count.
      if (c == '{') values = 0;
      if (c == '}') values.reset();
      ++i;
    }
  }
  return std::nullopt;
}

// 4.0 lists a deprecated alias by its bare name, a deprecated operator with a whole sentence.
std::string DeprecationMessage(std::string_view token) {
  // For example, the token "foo" becomes "Deprecated display-filter token: foo", while a token
  // containing a space is passed as is.
  if (token.find(' ') != std::string_view::npos) return std::string(token);
  return kDeprecatedPrefix + std::string(token);
}

// API mutex held. Only the compiler call runs inside the guard, which must hold no object with a
// destructor. No warnings are read: 4.0's compiler reports none.
std::optional<WiresharkCriticalException> CompileDisplayFilter(std::string_view operation,
                                                               const char* expression,
                                                               DisplayFilterValidationCopy& copy) {
  // The untrimmed text is kept, so offsets from the cost check, the reference scan and the
  // compiler all index the caller's string rather than the trimmed one.
  const std::string raw = expression ? expression : "";
  copy.normalizedExpression = TrimASCIIWhitespace(expression);
  // A blank expression is valid with no compiled filter.
  if (copy.normalizedExpression.empty()) {
    copy.status = kValid;
    return std::nullopt;
  }
  // Cost bounds are checked first, so a costly text never reaches the reference scan or the
  // compiler.
  if (auto costly = CostlyExpression(raw)) {
    copy.status = kInvalid;
    copy.diagnostics.push_back(std::move(*costly));
    return std::nullopt;
  }
  if (const auto reference = FindReference(raw)) {
    copy.status = kInvalid;
    copy.diagnostics.push_back(
        {kError, kReferenceMessage, reference->offset, reference->length, true});
    return std::nullopt;
  }
  dfilter_t* filter = nullptr;
  gchar* error = nullptr;
  dfilter_loc_t location{-1, 0};
  gboolean compiled = FALSE;
  // text points into raw, which outlives the compile. The lambda captures only this pointer and
  // references, so nothing with a destructor lives inside the guard.
  const char* text = raw.c_str();
  // FALSE for the macros: 4.0's own name for "no macro expansion".
  auto compile = [text, &filter, &error, &location, &compiled] {
    compiled = dfilter_compile_real(text, &filter, &error, &location, "NetloomDisplayFilter",
                                    FALSE, FALSE);
  };
  // On an exception, any error text or partly built filter is released. copy keeps status
  // kUnavailable, and the exception goes back to the caller to report.
  if (auto exception = CatchWiresharkException(operation, std::nullopt, compile)) {
    g_free(error);
    if (filter != nullptr) dfilter_free(filter);
    return exception;
  }
  // A successful compile may still yield a null filter. The result is then valid with no filter
  // and no deprecation warnings.
  if (compiled) {
    copy.status = kValid;
    copy.filter = filter;
    g_free(error);
    if (filter == nullptr) return std::nullopt;
    // Each non-empty deprecated token becomes a warning without a range.
    if (GPtrArray* tokens = dfilter_deprecated_tokens(filter)) {
      for (guint i = 0; i < tokens->len; ++i) {
        const auto* token = static_cast<const char*>(g_ptr_array_index(tokens, i));
        if (token != nullptr && token[0] != '\0')
          copy.diagnostics.push_back({kWarning, DeprecationMessage(token), 0, 0, false});
      }
    }
    return std::nullopt;
  }
  copy.status = kInvalid;
  // Without a location, the error points at the end of the raw text with length 0. For example, a
  // 9-byte "ip.src ==" gets offset 9.
  DisplayFilterDiagnosticCopy diagnostic{
      kError, error != nullptr && error[0] != '\0' ? error : kCompileFallback, raw.size(), 0, true};
  if (error != nullptr && location.col_start >= 0) {
    diagnostic.startOffset = static_cast<std::uint64_t>(location.col_start);
    diagnostic.length = location.col_len;
  }
  copy.diagnostics.push_back(std::move(diagnostic));
  g_free(error);
  // A failed compile may still leave a filter behind, which is freed here.
  if (filter != nullptr) dfilter_free(filter);
  return std::nullopt;
}

// The status stays kUnavailable, with one error that has no range.
DisplayFilterValidationCopy UnavailableCopy(const char* expression, std::string message) {
  DisplayFilterValidationCopy copy;
  copy.normalizedExpression = TrimASCIIWhitespace(expression);
  copy.diagnostics.push_back({kError, std::move(message), 0, 0, false});
  return copy;
}

NetloomDisplayFilterValidationResult* CopyDisplayFilterValidation(
    const DisplayFilterValidationCopy& copy) {
  // calloc zeroes the struct, so unset pointers are null and counts are zero. The Destroy
  // functions rely on this when they free with std::free.
  auto* result = static_cast<NetloomDisplayFilterValidationResult*>(
      std::calloc(1, sizeof(NetloomDisplayFilterValidationResult)));
  if (result == nullptr) return nullptr;
  result->status = copy.status;
  result->normalizedExpression = DuplicateText(copy.normalizedExpression);
  if (copy.diagnostics.empty()) return result;
  auto* diagnostics = static_cast<NetloomDisplayFilterDiagnostic*>(
      std::calloc(copy.diagnostics.size(), sizeof(NetloomDisplayFilterDiagnostic)));
  // If the diagnostics array cannot be allocated, the result goes out with diagnosticCount 0.
  if (diagnostics == nullptr) return result;
  for (std::size_t i = 0; i < copy.diagnostics.size(); ++i) {
    const auto& from = copy.diagnostics[i];
    diagnostics[i] = {from.severity, DuplicateText(from.message), from.startOffset, from.length,
                      from.hasRange};
  }
  result->diagnostics = diagnostics;
  result->diagnosticCount = copy.diagnostics.size();
  return result;
}

}  // namespace

void clearActiveDisplayFilterLocked(NetloomWiresharkSession& session) {
  // An exception while freeing the dissector is recorded as non-fatal, and the filter is still
  // freed afterwards.
  if (auto exception = FreeEpanDissect(session.filterDissector,
                                       "freeing Wireshark second-pass dissector", std::nullopt))
    recordCriticalExceptionLocked(session, std::move(*exception), false);
  if (session.activeDisplayFilter != nullptr)
    dfilter_free(std::exchange(session.activeDisplayFilter, nullptr));
  session.activeDisplayFilterExpression.clear();
  // With generation 0 and a null filter, evaluation reports a stale generation until a new filter
  // is activated.
  session.activeDisplayFilterGeneration = 0;
}

}  // namespace vantler::wireshark

using namespace vantler::wireshark;

extern "C" {

NetloomDisplayFilterValidationResult* NetloomWiresharkValidateDisplayFilter(
    const char* expression, const char* configurationDirectory) {
  // The runtime is fetched before the API mutex is taken.
  WiresharkRuntime& runtime = WiresharkRuntime::shared(configurationDirectory);
  // Read under the mutex: the runtime may be shut down at exit in the meantime.
  std::lock_guard apiLock(WiresharkAPIMutex());
  // Exit shutdown is checked first, then runtime availability; both return an unavailable result
  // with the matching reason.
  if (WiresharkClosedForExit())
    return CopyDisplayFilterValidation(UnavailableCopy(expression, kExitingReason));
  if (!runtime.isAvailable)
    return CopyDisplayFilterValidation(UnavailableCopy(expression, runtime.unavailableReason));
  DisplayFilterValidationCopy copy;
  if (auto exception = CompileDisplayFilter("compiling Wireshark display filter", expression, copy))
    return CopyDisplayFilterValidation(UnavailableCopy(expression, exception->reason));
  NetloomDisplayFilterValidationResult* result = CopyDisplayFilterValidation(copy);
  // Validation never changes a session: the compiled filter is freed once its results are copied.
  if (copy.filter != nullptr) dfilter_free(copy.filter);
  return result;
}

NetloomDisplayFilterValidationResult* NetloomWiresharkSessionActivateDisplayFilter(
    NetloomWiresharkSession* session, const char* expression, uint64_t generation) {
  // A null session gets the initial unavailable reason without taking any lock.
  if (session == nullptr)
    return CopyDisplayFilterValidation(UnavailableCopy(expression, kInitialUnavailableReason));
  // Locks are taken API mutex first, then session mutex.
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Only exceptions raised by this call remain recorded on the session.
  session->criticalExceptions.clear();
  if (!ensureActiveSessionLocked(*session)) {
    const std::string& reason = session->unavailableReason;
    return CopyDisplayFilterValidation(
        UnavailableCopy(expression, reason.empty() ? kInitialUnavailableReason : reason));
  }
  DisplayFilterValidationCopy copy;
  const std::string normalized = TrimASCIIWhitespace(expression);
  // Same generation and same trimmed text reuse the compiled filter without recompiling, so its
  // deprecation warnings are not repeated.
  if (session->activeDisplayFilter != nullptr &&
      session->activeDisplayFilterGeneration == generation &&
      session->activeDisplayFilterExpression == normalized) {
    copy.status = kValid;
    copy.normalizedExpression = normalized;
    return CopyDisplayFilterValidation(copy);
  }
  if (auto exception =
          CompileDisplayFilter("activating Wireshark display filter", expression, copy)) {
    // An exception during compilation fails the whole session, not just this filter.
    failWithCriticalExceptionLocked(*session, *exception);
    return CopyDisplayFilterValidation(UnavailableCopy(expression, exception->reason));
  }
  // Only a valid result replaces the active filter; an invalid one leaves the previous filter in
  // place. A valid blank expression clears the filter but still records the generation.
  if (copy.status == kValid) {
    clearActiveDisplayFilterLocked(*session);
    session->activeDisplayFilter = std::exchange(copy.filter, nullptr);
    session->activeDisplayFilterExpression = copy.normalizedExpression;
    session->activeDisplayFilterGeneration = generation;
  }
  NetloomDisplayFilterValidationResult* result = CopyDisplayFilterValidation(copy);
  // After a successful activation the filter has been moved to the session. Only an unused filter
  // is freed here.
  if (copy.filter != nullptr) dfilter_free(copy.filter);
  return result;
}

NetloomDisplayFilterMatchResult* NetloomWiresharkSessionEvaluateDisplayFilter(
    NetloomWiresharkSession* session, const NetloomWiresharkPacketContext* context,
    uint64_t generation) {
  // The result is allocated before any check, so every failure returns an object with error text.
  // nullptr means only that allocation failed.
  auto* result = static_cast<NetloomDisplayFilterMatchResult*>(
      std::calloc(1, sizeof(NetloomDisplayFilterMatchResult)));
  if (result == nullptr) return nullptr;
  if (session == nullptr || context == nullptr) {
    result->error = DuplicateText(kInvalidRequest);
    return result;
  }
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  session->criticalExceptions.clear();
  // Evaluation needs the generation the filter was activated with. A blank or cleared filter
  // reports a stale generation.
  if (generation != session->activeDisplayFilterGeneration ||
      session->activeDisplayFilter == nullptr) {
    result->error = DuplicateText(kStaleGeneration);
    return result;
  }
  const PacketContextView view = ContextViewFromC(*context);
  std::string error;
  frame_data* frame = secondPassFrameLocked(*session, view, error);
  // Observing on the spot may have handed libwireshark over, which clears the filter.
  if (frame != nullptr && (generation != session->activeDisplayFilterGeneration ||
                           session->activeDisplayFilter == nullptr)) {
    frame = nullptr;
    error = kStaleGeneration;
  }
  std::optional<WiresharkRecord> record;
  // The record is built only once a frame exists, and its error text replaces the frame's.
  if (frame != nullptr && !record.emplace(view).initialized) {
    frame = nullptr;
    error = record->error;
  }
  // The second-pass dissector is made on first use and kept on the session until
  // clearActiveDisplayFilterLocked frees it.
  if (frame != nullptr && session->filterDissector == nullptr) {
    session->filterDissector = newSecondPassDissectorLocked(*session, false, error);
    if (session->filterDissector == nullptr) frame = nullptr;
  }
  // Any earlier failure ends here, with its message or the generic fallback.
  if (frame == nullptr) {
    result->error = DuplicateText(error.empty() ? kEvaluationFallback : error);
    return result;
  }
  epan_dissect_t* dissector = session->filterDissector;
  dfilter_t* filter = session->activeDisplayFilter;
  // Dissection, filter application and reset run in order, and each step runs only if the previous
  // one raised nothing.
  auto exception =
      runSecondPassDissectionLocked(*session, view, frame, *record, dissector, nullptr, filter);
  gboolean matched = FALSE;
  if (!exception) {
    auto apply = [&matched, filter, dissector] { matched = dfilter_apply_edt(filter, dissector); };
    exception = CatchWiresharkException("applying Wireshark display filter", std::nullopt, apply);
  }
  if (!exception) {
    // The reset clears the dissection tree so the next evaluation starts empty.
    auto reset = [dissector] { epan_dissect_reset(dissector); };
    exception =
        CatchWiresharkException("resetting Wireshark second-pass dissector", std::nullopt, reset);
  }
  if (exception) {
    // failSecondPassLocked receives the session's dissector and returns the text reported as the
    // error.
    result->error =
        DuplicateText(failSecondPassLocked(*session, std::move(*exception), session->filterDissector));
    return result;
  }
  // matched is meaningful only when evaluated is true.
  result->evaluated = true;
  result->matched = matched;
  return result;
}

void NetloomWiresharkSessionClearDisplayFilter(NetloomWiresharkSession* session) {
  if (session == nullptr) return;
  std::lock_guard apiLock(WiresharkAPIMutex());
  std::lock_guard sessionLock(session->mutex);
  // Once the runtime is closed for exit, the filter is left as it is and no libwireshark call is
  // made.
  if (!WiresharkClosedForExit()) clearActiveDisplayFilterLocked(*session);
}

void NetloomDisplayFilterValidationResultDestroy(NetloomDisplayFilterValidationResult* result) {
  // A null result is ignored. Partly filled results also work, because their pointer fields are
  // zero.
  if (result == nullptr) return;
  for (std::size_t i = 0; i < result->diagnosticCount; ++i)
    std::free(result->diagnostics[i].message);
  std::free(result->diagnostics);
  std::free(result->normalizedExpression);
  std::free(result);
}

void NetloomDisplayFilterMatchResultDestroy(NetloomDisplayFilterMatchResult* result) {
  if (result == nullptr) return;
  std::free(result->error);
  std::free(result);
}

}  // extern "C"
