/*
 * Tests display-filter handling end to end: static validation with its trimmed text, status and
 * ranged diagnostics, the bound on arithmetic operators per comparison, the procedural C entry
 * points on null handles, frame matches compared with tshark's, and filter generations. A session
 * activates a filter under a generation number, and each evaluation names a generation. Only the
 * active generation evaluates; a failed activation, an empty filter, a clear, or another session
 * taking libwireshark over leaves the named generation with the stale error.
 */
#include <gtest/gtest.h>

#include "Vantler/Dissection/WiresharkInternal.hpp"
#include "tests/Dissection/FilterInspectionSupport.hpp"

namespace netloom::test {
namespace {

using vantler::DisplayFilterDiagnostic;
using vantler::DisplayFilterDiagnosticSeverity;
using vantler::DisplayFilterSourceRange;
using vantler::DisplayFilterValidation;
using vantler::DisplayFilterValidationStatus;
using vantler::WiresharkEpanSession;

constexpr auto kError = DisplayFilterDiagnosticSeverity::error;
constexpr auto kWarning = DisplayFilterDiagnosticSeverity::warning;
// Expected whenever an evaluation names a generation that is not the active compiled filter.
constexpr const char* kStale = "The Wireshark display-filter generation is no longer active.";
constexpr const char* kReference = "Macros and selected-frame $field references are not supported.";

// Pairs the expression as given with the whole validation expected, compared at once with
// EXPECT_EQ: trimmed text, status and diagnostics.
struct DiagnosticCase {
  const char* expression;
  DisplayFilterValidation expected;
};

// Ranges count from the start of the expression as given, not the trimmed text: "abc" in "
// tcp.port == abc  " is at 14, though it sits at 12 in "tcp.port == abc".
DisplayFilterDiagnostic error(const char* message, std::int64_t offset, std::int64_t length) {
  return {kError, message, DisplayFilterSourceRange(offset, length)};
}

// A "$" inside a quoted string, a raw string or a character literal is no reference, so the case
// holding all three stays valid with no diagnostics.
const DiagnosticCase kDiagnosticCases[] = {
    {"  tcp  ", {"tcp", DisplayFilterValidationStatus::valid, {}}},
    {" \t\r\n\f\v ", {"", DisplayFilterValidationStatus::valid, {}}},
    {"  tcp.port == abc  ",
     {"tcp.port == abc",
      DisplayFilterValidationStatus::invalid,
      {error("\"abc\" is not a valid number.", 14, 3)}}},
    {"frob", {"frob", DisplayFilterValidationStatus::invalid,
              {error("frob is neither a field nor a protocol name.", 0, 4)}}},
    // The compiler knows no position here: the range sits at the end of the text as given.
    {"tcp.port == ", {"tcp.port ==", DisplayFilterValidationStatus::invalid,
                      {error("Unexpected end of filter expression.", 12, 0)}}},
    {"http.host matches \"(\"",
     {"http.host matches \"(\"", DisplayFilterValidationStatus::invalid,
      {error("Regex compilation error: missing closing parenthesis.", 21, 0)}}},
    {"tcp.port == ${ip.src} and tcp",
     {"tcp.port == ${ip.src} and tcp", DisplayFilterValidationStatus::invalid,
      {error(kReference, 12, 9)}}},
    {" $my_macro.x == 1", {"$my_macro.x == 1", DisplayFilterValidationStatus::invalid,
                           {error(kReference, 1, 11)}}},
    {"ip.src == ${ip.dst", {"ip.src == ${ip.dst", DisplayFilterValidationStatus::invalid,
                            {error(kReference, 10, 8)}}},
    {"tcp and $", {"tcp and $", DisplayFilterValidationStatus::invalid, {error(kReference, 8, 1)}}},
    {"http.host == \"$x\\\"$\" or http.host == r\"$y\" or frame[0] == '$'",
     {"http.host == \"$x\\\"$\" or http.host == r\"$y\" or frame[0] == '$'",
      DisplayFilterValidationStatus::valid,
      {}}},
    {"ssl", {"ssl", DisplayFilterValidationStatus::valid,
             {{kWarning, "Deprecated display-filter token: ssl", std::nullopt}}}},
    // 4.0 gives a deprecated operator as a whole sentence.
    {"tcp.port ~= 1", {"tcp.port ~= 1", DisplayFilterValidationStatus::valid,
                       {{kWarning, "The operator \"~=\" is deprecated, use \"!==\" instead.",
                         std::nullopt}}}},
    // The ipaddr functions cannot be offered on 4.0: the compiler's own diagnostic.
    {"ip_rfc1918(ip.src)", {"ip_rfc1918(ip.src)", DisplayFilterValidationStatus::invalid,
                            {error("Function 'ip_rfc1918' does not exist", 0, 10)}}},
    {"ip_special_name(ip.dst) == \"x\"",
     {"ip_special_name(ip.dst) == \"x\"", DisplayFilterValidationStatus::invalid,
      {error("Function 'ip_special_name' does not exist", 0, 15)}}},
};

// Validation here runs statically from the wrapper configuration. SCOPED_TRACE labels any failure
// with the expression.
TEST(DisplayFilterValidation, DiagnosticsTable) {
  for (const auto& [expression, expected] : kDiagnosticCases) {
    SCOPED_TRACE(expression);
    EXPECT_EQ(WiresharkEpanSession::validateDisplayFilter(expression, wrapperConfiguration()),
              expected);
  }
}

// Joins `count` copies of `part` with `separator` between them, none before the first. For
// example, repeated(3, "0-1", ",") gives "0-1,0-1,0-1", and a count of zero gives "".
std::string repeated(std::size_t count, const std::string& part, const char* separator = "") {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i ? separator : "") + part;
  return text;
}

// Only arithmetic counts towards its bound, read as the compiler reads the text: a "-" inside a
// word (MAC addresses), a network's "/", operators in strings and inside slices are none.
TEST(DisplayFilterValidation, ArithmeticIsCountedAsTheCompilerReadsIt) {
  // The refusal points at the 513th operator, the first past the bound. "frame.len" is 9
  // characters and each " - 1" is 4, so 512 earlier copies put it at 9 + 4 * 512, plus 1 to skip
  // its space. For " bitwise_and 1", each copy is 14 characters and the range covers the
  // 11-character word.
  const char* bound = "Display filters are limited to 512 arithmetic operators in one comparison.";
  // A refusal of nullopt means the expression must be valid with no diagnostics. The last case
  // totals 800 operators, but "&& !" splits them into two comparisons of 400, each under the
  // bound.
  const struct {
    const char* what;
    std::string expression;
    std::optional<DisplayFilterDiagnostic> refusal;
  } cases[] = {
      {"MAC addresses", "eth.addr in {" + repeated(600, "00-11-22-33-44-55", ",") + "}",
       std::nullopt},
      {"networks", "ip.addr in {" + repeated(600, "10.1.0.0/16", ",") + "}", std::nullopt},
      {"operators in strings",
       "http.host == \"" + std::string(600, '+') + "\" or http.host == r\"" +
           std::string(600, '*') + "\" or http.host contains \"\\\"" + std::string(600, '-') + "\"",
       std::nullopt},
      {"ranges of a slice", "frame[" + repeated(600, "0-1", ",") + "] == 00", std::nullopt},
      {"inequalities", repeated(600, "frame.len != 1", " and "), std::nullopt},
      {"spaced subtraction", "frame.len" + repeated(513, " - 1") + " > 0",
       error(bound, 9 + 4 * 512 + 1, 1)},
      {"division", "frame.len" + repeated(513, "/1") + " > 0", error(bound, 9 + 2 * 512, 1)},
      {"bitwise and", "frame.len" + repeated(513, " bitwise_and 1") + " > 0",
       error(bound, 9 + 14 * 512 + 1, 11)},
      {"not ends a comparison",
       "frame.len" + repeated(400, "+1") + " > 0 && !frame.len" + repeated(400, "+1") + " > 0",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto validation =
        WiresharkEpanSession::validateDisplayFilter(c.expression, wrapperConfiguration());
    // The status and the diagnostics are checked separately, so a refusal with the wrong range
    // still fails.
    EXPECT_EQ(validation.status, c.refusal ? DisplayFilterValidationStatus::invalid
                                           : DisplayFilterValidationStatus::valid);
    EXPECT_EQ(validation.diagnostics, c.refusal ? std::vector{*c.refusal}
                                                : std::vector<DisplayFilterDiagnostic>{});
  }
}

TEST(DisplayFilterValidation, ProceduralRecordsAndNullHandles) {
  // A null expression validates as status 0, with empty trimmed text and no diagnostics, rather
  // than returning null.
  NetloomDisplayFilterValidationResult* result =
      NetloomWiresharkValidateDisplayFilter(nullptr, configurationDirectory().c_str());
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->status, 0);
  EXPECT_STREQ(result->normalizedExpression, "");
  EXPECT_EQ(result->diagnosticCount, 0u);
  NetloomDisplayFilterValidationResultDestroy(result);

  // Activation on a null session still trims the text. It reports status 2 with a single unranged
  // diagnostic carrying the initial unavailable reason.
  result = NetloomWiresharkSessionActivateDisplayFilter(nullptr, " tcp ", 3);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->status, 2);
  EXPECT_STREQ(result->normalizedExpression, "tcp");
  ASSERT_EQ(result->diagnosticCount, 1u);
  EXPECT_STREQ(result->diagnostics[0].message, vantler::wireshark::kInitialUnavailableReason);
  EXPECT_FALSE(result->diagnostics[0].hasRange);
  NetloomDisplayFilterValidationResultDestroy(result);

  const auto packet = readFixture("http.pcap")[0];
  const auto context = contextFor(packet, 1);
  // A null session and a null context each yield a result that is not null, unevaluated, and
  // carries the invalid-request message.
  for (NetloomDisplayFilterMatchResult* match :
       {NetloomWiresharkSessionEvaluateDisplayFilter(nullptr, &context, 1),
        NetloomWiresharkSessionEvaluateDisplayFilter(makeSession().get(), nullptr, 1)}) {
    ASSERT_NE(match, nullptr);
    EXPECT_FALSE(match->evaluated);
    EXPECT_STREQ(match->error, "The Wireshark display-filter request is invalid.");
    NetloomDisplayFilterMatchResultDestroy(match);
  }
  // Clearing and both destroy functions are called with null and must simply return.
  NetloomWiresharkSessionClearDisplayFilter(nullptr);
  NetloomDisplayFilterValidationResultDestroy(nullptr);
  NetloomDisplayFilterMatchResultDestroy(nullptr);
}

// With `keyLog`, tshark and the bridge both read the fixture TLS key log, so decrypted content
// such as HTTP inside TLS can match.
struct MatchCase {
  const char* fixture;
  const char* expression;
  bool keyLog;
};

const MatchCase kMatchCases[] = {
    {"http.pcap", "http", false},
    {"http.pcap", "tcp.port == 18080 && tcp.len > 0", false},
    {"http.pcap", "http.request.method == \"GET\" or http.response.code == 200", false},
    {"http.pcap", "http contains \"HTTP/1.0\"", false},
    {"http.pcap", "not tcp.flags.ack == 1 or tcp.flags.fin == 1", false},
    {"http.pcap", "tcp.payload[0:4] == \"GET \"", false},
    {"tls.pcap", "tcp.stream == 1", false},
    {"tls.pcap", "tls.handshake.extensions_server_name == \"fixture.netloom.test\"", false},
    {"tls.pcap", "http.request.uri == \"/\" and tls", true},
    {"tls.pcap", "tls.record.content_type == 23 and !http", true},
    {"dns-udp.pcap", "dns.a == 127.0.0.42", false},
    {"dns-udp.pcap", "dns and tcp", false},
    {"dns-udp.pcap", "dns.qry.name matches \"^tcp\\\\.\" or udp.port == 40001", false},
    {"two-sections.pcapng", "frame.len > 100 and ip.src[3] == 1", false},
    {"two-sections.pcapng", "frame.comment contains \"section\"", false},
    {"truncated.pcap", "_ws.expert and tcp.flags.syn == 1", false},
};

TEST(DisplayFilterEvaluation, MatchesTheFramesTsharkShows) {
  for (const auto& [fixture, expression, keyLog] : kMatchCases) {
    SCOPED_TRACE(std::string(fixture) + ": " + expression);
    // Frame numbers from tshark, 1-based, which the loop below reproduces as i + 1.
    const auto expected = tsharkMatches(fixture, expression, keyLog ? keyLogOption() : "");
    ASSERT_FALSE(expected.empty()) << "every case must match something";
    const auto packets = readFixture(fixture);
    // The key log is set before the session is created. It is reset after the loop so no later
    // test inherits it.
    NetloomWiresharkSetTLSKeyLogFile(keyLog ? fixturePath("tls-keylog.txt").c_str() : nullptr);
    auto session = firstPassSession(packets);
    ASSERT_NE(session, nullptr);
    // Activation and every evaluation use generation 7; any other number would get the stale error
    // instead of a verdict.
    const auto validation = session->activateDisplayFilter(expression, 7);
    ASSERT_TRUE(validation.isApplicable());
    std::vector<std::uint64_t> matched;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const auto verdict = session->evaluateDisplayFilter(recordFor(packets[i], i + 1), 7);
      ASSERT_TRUE(verdict.has_value()) << verdict.error().localizedDescription;
      if (*verdict) matched.push_back(i + 1);
    }
    EXPECT_EQ(matched, expected);
    // Besides matching something, each case must reject some frame.
    EXPECT_LT(matched.size(), packets.size()) << "a case that matches everything proves little";
  }
  NetloomWiresharkSetTLSKeyLogFile(nullptr);
}

NetloomDisplayFilterValidationResult* activate(NetloomWiresharkSession* session,
                                               const char* expression, std::uint64_t generation) {
  return NetloomWiresharkSessionActivateDisplayFilter(session, expression, generation);
}

// Copies the C result's fields so the result can be destroyed at once. A null error becomes "".
struct Verdict {
  bool evaluated = false;
  bool matched = false;
  std::string error;
};

Verdict evaluate(NetloomWiresharkSession* session, const FixturePacket& packet,
                 std::uint64_t identifier, std::uint64_t generation) {
  const auto context = contextFor(packet, identifier);
  NetloomDisplayFilterMatchResult* result =
      NetloomWiresharkSessionEvaluateDisplayFilter(session, &context, generation);
  Verdict verdict{result->evaluated, result->matched, result->error ? result->error : ""};
  NetloomDisplayFilterMatchResultDestroy(result);
  return verdict;
}

// Reads the compiled filter pointer under the session mutex. Tests only compare it, to tell a
// recompilation from a kept filter.
const epan_dfilter* activeFilter(NetloomWiresharkSession* session) {
  std::lock_guard lock(session->mutex);
  return session->activeDisplayFilter;
}

TEST(DisplayFilterGenerations, ActivationReplacesOnlyWhatChanged) {
  const auto packets = readFixture("http.pcap");
  auto session = makeSession();
  runTwoPasses(session.get(), packets);
  // " http " trims to "http", so the second activation below has the same text and generation and
  // keeps this pointer.
  NetloomDisplayFilterValidationResultDestroy(activate(session.get(), " http ", 1));
  const epan_dfilter* first = activeFilter(session.get());
  ASSERT_NE(first, nullptr);
  NetloomDisplayFilterValidationResultDestroy(activate(session.get(), "http", 1));
  EXPECT_EQ(activeFilter(session.get()), first) << "same text and generation: not recompiled";
  // Packet index 3 is frame 4, which the "http" filter matches.
  EXPECT_TRUE(evaluate(session.get(), packets[3], 4, 1).matched);

  // The failed activation returns status 1 and leaves the generation-1 filter active. Generation 1
  // therefore still evaluates, while generation 2 never became active and is stale.
  NetloomDisplayFilterValidationResult* failed = activate(session.get(), "tcp.port ==", 2);
  EXPECT_EQ(failed->status, 1);
  NetloomDisplayFilterValidationResultDestroy(failed);
  EXPECT_EQ(activeFilter(session.get()), first) << "a failed activation keeps the earlier filter";
  EXPECT_TRUE(evaluate(session.get(), packets[3], 4, 1).evaluated);
  EXPECT_EQ(evaluate(session.get(), packets[3], 4, 2).error, kStale);

  // A successful activation at generation 3 retires generation 1.
  NetloomDisplayFilterValidationResultDestroy(activate(session.get(), "http", 3));
  EXPECT_EQ(evaluate(session.get(), packets[3], 4, 1).error, kStale);
  // Frame 1 is evaluated under generation 3 but does not match "http".
  const auto current = evaluate(session.get(), packets[0], 1, 3);
  EXPECT_TRUE(current.evaluated);
  EXPECT_FALSE(current.matched);

  // An empty filter means "no filter": the engine never asks the bridge about it.
  NetloomDisplayFilterValidationResult* empty = activate(session.get(), "  ", 4);
  // Blank text is valid (status 0) but compiles no filter, so generation 4 is never active for
  // evaluation.
  EXPECT_EQ(empty->status, 0);
  NetloomDisplayFilterValidationResultDestroy(empty);
  EXPECT_EQ(evaluate(session.get(), packets[3], 4, 4).error, kStale);

  NetloomDisplayFilterValidationResultDestroy(activate(session.get(), "tcp", 5));
  // Clearing drops the generation-5 filter, so even the latest generation turns stale.
  NetloomWiresharkSessionClearDisplayFilter(session.get());
  EXPECT_EQ(evaluate(session.get(), packets[3], 4, 5).error, kStale);
}

TEST(DisplayFilterGenerations, PreemptionEndsTheGeneration) {
  const auto packets = readFixture("http.pcap");
  auto session = firstPassSession(packets);
  ASSERT_NE(session, nullptr);
  // The filter is activated and checked on frame 1 under generation 9 before any other session
  // exists.
  ASSERT_TRUE(session->activateDisplayFilter("tcp", 9).isApplicable());
  ASSERT_TRUE(session->evaluateDisplayFilter(recordFor(packets[0], 1), 9).value_or(false));
  // Once another session holds libwireshark, this session's generation 9 fails as an unavailable
  // bridge error with the stale message, not as a non-match.
  auto other = makeSession();  // takes libwireshark over
  const auto stale = session->evaluateDisplayFilter(recordFor(packets[0], 1), 9);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(vantler::isNativeBridgeError(stale.error(),
                                           vantler::NativeBridgeErrorKind::unavailable));
  EXPECT_EQ(stale.error().localizedDescription, kStale);
  // Activating again takes libwireshark back; packets the new epan session never saw are
  // observed on the spot only while a first pass may still run.
  const auto again = session->activateDisplayFilter("tcp", 10);
  EXPECT_TRUE(again.isApplicable());
  // After a clear, generation 10 no longer evaluates, even though its activation succeeded.
  session->clearDisplayFilter();
  EXPECT_FALSE(session->evaluateDisplayFilter(recordFor(packets[0], 1), 10).has_value());
}

}  // namespace
}  // namespace netloom::test
