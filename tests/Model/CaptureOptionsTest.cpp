/*
 * Tests the capture options model: its defaults, the ordered validation rules with their exact
 * messages, the filename stem rule, how validation drops promiscuous mode, and the JSON forms of
 * stop conditions, file writing and filter validation results. The interface helper builds an
 * interface with chosen loopback and promiscuous support. The writing helper builds a setting with
 * a fixed directory, stem, pcapng format, a max size of 1 and a ring count of 2, which the cases
 * show passing for each mode. Validation takes the interface as an argument and returns either the
 * options or an error with the invalidCaptureOptions code and a message.
 */
#include "Vantler/Model/CaptureOptions.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ModelTestSupport.hpp"

namespace vantler {
namespace {

using Kind = DecodeError::Kind;
using Mode = CaptureFileWriting::Mode;
using Stop = CaptureStopCondition;

// The first flag sets isLoopback and the second supportsPromiscuousMode; canCapture is always
// true.
CaptureInterfaceSummary interface(bool loopback, bool promiscuous) {
  return CaptureInterfaceSummary{
      "en0", "en0", "Ethernet (en0)", std::nullopt, std::nullopt, loopback, {},
      CaptureLinkType::ethernet, CaptureInterfaceAvailability::available, std::nullopt,
      CaptureInterfaceActivityPreview{}, CaptureInterfaceCapabilities{true, promiscuous, true, true}};
}

const FileURL kDirectory = *FileURL::fromPath("/var/tmp/captures");

CaptureFileWriting writing(Mode mode) {
  return CaptureFileWriting{mode, kDirectory, "trace", CaptureFileFormat::pcapng, 1, 2};
}

CaptureOptions withWriting(CaptureFileWriting w) {
  auto options = CaptureOptions::defaults(std::nullopt);
  options.fileWriting = std::move(w);
  return options;
}

// With no interface, promiscuous mode starts off. An interface turns it on only when it is not a
// loopback and supports promiscuous mode, and defaults built that way pass validation unchanged.
TEST(CaptureOptions, Defaults) {
  const auto none = CaptureOptions::defaults(std::nullopt);
  EXPECT_EQ(none, (CaptureOptions{false, 65535, 4194304, 250, std::nullopt, Stop::manual(),
                                  CaptureFileWriting::disabled()}));
  EXPECT_FALSE(CaptureOptions::defaults(interface(true, true)).promiscuousMode);
  EXPECT_FALSE(CaptureOptions::defaults(interface(false, false)).promiscuousMode);
  const auto ethernet = interface(false, true);
  const auto defaults = CaptureOptions::defaults(ethernet);
  EXPECT_TRUE(defaults.promiscuousMode);
  EXPECT_EQ(defaults.validated(ethernet), defaults);
}

// Every rule in order, each with its sentence; each case fails only the rule it names unless
// it shows that an earlier rule wins.
TEST(CaptureOptions, ValidationRulesInOrder) {
  struct Case {
    const char* what;
    std::function<void(CaptureOptions&)> change;
    std::string message;  // empty: passes
  };
  // Builds a valid single-file setting and then replaces only the stem, so the case can fail only
  // on the stem rules.
  const auto stem = [](std::optional<std::string> s) {
    return [s](CaptureOptions& o) { o.fileWriting = writing(Mode::single); o.fileWriting.fileNameStem = s; };
  };
  // Starts from a setting that passes for mode m and applies one edit, so any failure comes from
  // that edit alone.
  const auto mode = [](Mode m, std::function<void(CaptureFileWriting&)> edit) {
    return [m, edit](CaptureOptions& o) {
      o.fileWriting = writing(m);
      edit(o.fileWriting);
    };
  };
  // Snapshot length and read timeout accept 2147483647 and reject 2147483648. Snapshot length must
  // be at least 1, while the timeout and kernel buffer accept 0, and the buffer takes INT64_MAX.
  // In case 1 the negative timeout goes unreported because the snapshot rule comes first, and case
  // 8 reports the directory before the missing stem. A blank stem passes, since only an absent or
  // empty stem fails. Rotating needs no ring count, while ring needs at least 2. Disabled writing
  // skips every file rule, and the filter is not checked.
  const Case cases[] = {
      {"1", [](auto& o) { o.snapshotLength = 0; o.readTimeoutMilliseconds = -1; },
       "Snapshot length must be greater than zero."},
      {"2", [](auto& o) { o.snapshotLength = 2147483648; }, "Snapshot length is too large for libpcap."},
      {"2 edge", [](auto& o) { o.snapshotLength = 2147483647; }, ""},
      {"3", [](auto& o) { o.kernelBufferSizeBytes = -1; }, "Kernel buffer size cannot be negative."},
      {"3 edge", [](auto& o) { o.kernelBufferSizeBytes = 0; }, ""},
      {"3 large", [](auto& o) { o.kernelBufferSizeBytes = INT64_MAX; }, ""},
      {"4", [](auto& o) { o.readTimeoutMilliseconds = -1; }, "Read timeout cannot be negative."},
      {"4 edge", [](auto& o) { o.readTimeoutMilliseconds = 0; }, ""},
      {"5", [](auto& o) { o.readTimeoutMilliseconds = 2147483648; }, "Read timeout is too large for libpcap."},
      {"6", [](auto& o) { o.stopCondition = Stop::packetCount(0); },
       "Packet-count stop conditions must be greater than zero."},
      {"6 edge", [](auto& o) { o.stopCondition = Stop::packetCount(1); }, ""},
      {"7", [](auto& o) { o.stopCondition = Stop::durationMilliseconds(0); },
       "Duration stop conditions must be greater than zero."},
      {"8", mode(Mode::single, [](auto& w) { w.directoryURL.reset(); w.fileNameStem.reset(); }),
       "Single-file capture writing needs a directory."},
      {"9", stem(std::nullopt), "Single-file capture writing needs a filename stem."},
      {"9 empty", stem(""), "Single-file capture writing needs a filename stem."},
      {"9 blank", stem(" "), ""},
      {"10", mode(Mode::single, [](auto& w) { w.format.reset(); w.maxFileSizeBytes.reset(); w.ringFileCount = -4; }),
       "Single-file capture writing needs an output format."},
      {"11", mode(Mode::rotating, [](auto& w) { w.directoryURL.reset(); }),
       "Rotating capture writing needs a directory."},
      {"12", mode(Mode::rotating, [](auto& w) { w.fileNameStem = ""; }),
       "Rotating capture writing needs a filename stem."},
      {"13", mode(Mode::rotating, [](auto& w) { w.format.reset(); }),
       "Rotating capture writing needs an output format."},
      {"14", mode(Mode::rotating, [](auto& w) { w.maxFileSizeBytes = 0; w.ringFileCount = 0; }),
       "Rotating capture writing needs a max file size."},
      {"14 absent", mode(Mode::rotating, [](auto& w) { w.maxFileSizeBytes.reset(); }),
       "Rotating capture writing needs a max file size."},
      {"14 ring count ignored", mode(Mode::rotating, [](auto& w) { w.ringFileCount.reset(); }), ""},
      {"15", mode(Mode::ring, [](auto& w) { w.directoryURL.reset(); }),
       "Ring capture writing needs a directory."},
      {"16", mode(Mode::ring, [](auto& w) { w.fileNameStem.reset(); }),
       "Ring capture writing needs a filename stem."},
      {"17", mode(Mode::ring, [](auto& w) { w.format.reset(); }),
       "Ring capture writing needs an output format."},
      {"18", mode(Mode::ring, [](auto& w) { w.maxFileSizeBytes = 0; }),
       "Ring capture writing needs a max file size."},
      {"19", mode(Mode::ring, [](auto& w) { w.ringFileCount = 1; }),
       "Ring capture writing needs at least two files."},
      {"19 absent", mode(Mode::ring, [](auto& w) { w.ringFileCount.reset(); }),
       "Ring capture writing needs at least two files."},
      {"19 edge", mode(Mode::ring, [](auto&) {}), ""},
      {"disabled ignores fields", mode(Mode::disabled, [](auto& w) { w.ringFileCount = -1; w.fileNameStem = "/"; }), ""},
      {"filter untouched", [](auto& o) { o.captureFilterExpression = "  "; }, ""},
  };
  // Each case starts from the no-interface defaults, so a passing case must come back equal to the
  // edited options, which shows that validation leaves them untouched when promiscuous mode is
  // off.
  for (const auto& c : cases) {
    auto options = CaptureOptions::defaults(std::nullopt);
    c.change(options);
    const auto result = options.validated(std::nullopt);
    if (c.message.empty()) {
      ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
      EXPECT_EQ(*result, options) << c.what;
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error(),
                (NetloomCoreError{NetloomCoreError::Code::invalidCaptureOptions, c.message}))
          << c.what;
    }
  }
}

// The stem names a file the engine creates: it must stay a plain name inside the directory.
TEST(CaptureOptions, FileNameStemMustBeAPlainName) {
  struct Case {
    Mode mode;
    std::string stem;
    std::string message;  // empty: passes
  };
  // Built with an explicit length so the NUL byte stays inside the string instead of ending it.
  const std::string nul("a\0b", 3);
  // Stems equal to . or .., containing a slash, or containing a NUL byte are rejected. A longer
  // run of dots, a leading dot and a double dot inside a name all pass. The message names the
  // writing mode.
  const Case cases[] = {
      {Mode::single, "../escape", "Single-file capture writing needs a filename stem that is a plain file name."},
      {Mode::rotating, ".", "Rotating capture writing needs a filename stem that is a plain file name."},
      {Mode::ring, "..", "Ring capture writing needs a filename stem that is a plain file name."},
      {Mode::single, nul, "Single-file capture writing needs a filename stem that is a plain file name."},
      {Mode::single, "/abs", "Single-file capture writing needs a filename stem that is a plain file name."},
      {Mode::ring, "...", ""},
      {Mode::ring, ".hidden", ""},
      {Mode::single, "trace..1", ""},
  };
  for (const auto& c : cases) {
    auto w = writing(c.mode);
    w.fileNameStem = c.stem;
    const auto result = withWriting(w).validated(std::nullopt);
    if (c.message.empty()) {
      EXPECT_TRUE(result.has_value()) << c.stem;
    } else {
      ASSERT_FALSE(result.has_value()) << c.stem;
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  // Its place is right after the other stem rule: a missing format is reported after it.
  auto w = writing(Mode::single);
  w.fileNameStem = "a/b";
  w.format.reset();
  EXPECT_EQ(withWriting(w).validated(std::nullopt).error().message,
            "Single-file capture writing needs a filename stem that is a plain file name.");
}

// Validation clears a requested promiscuous mode unless the given interface is present, is not a
// loopback and supports the mode; the request itself is never an error.
TEST(CaptureOptions, PromiscuousModeIsDroppedWhereTheInterfaceCannotHonourIt) {
  auto options = CaptureOptions::defaults(std::nullopt);
  options.promiscuousMode = true;
  EXPECT_FALSE(options.validated(std::nullopt)->promiscuousMode);
  EXPECT_FALSE(options.validated(interface(true, true))->promiscuousMode);
  EXPECT_FALSE(options.validated(interface(false, false))->promiscuousMode);
  EXPECT_TRUE(options.validated(interface(false, true))->promiscuousMode);
}

// Each stop condition is written as an object with one key naming the case, holding an empty
// object or the value under _0. Decoding ignores unknown keys beside the case key and inside its
// payload. It counts only the known case keys and needs exactly one of them, otherwise it reports
// typeMismatch with the fixed message. Payload values must be whole, non-negative and fit 64 bits,
// or decoding reports dataCorrupted.
TEST(CaptureStopCondition, JSON) {
  EXPECT_EQ(encodeJSON(Stop::manual()), R"({"manual":{}})");
  EXPECT_EQ(encodeJSON(Stop::packetCount(5)), R"({"packetCount":{"_0":5}})");
  EXPECT_EQ(encodeJSON(Stop::durationMilliseconds(5)), R"({"durationMilliseconds":{"_0":5}})");
  testing::expectRoundTrip(Stop::packetCount(UINT64_MAX));
  EXPECT_EQ(decodeJSON<Stop>(R"({"manual":{},"extra":1})"), Stop::manual());
  EXPECT_EQ(decodeJSON<Stop>(R"({"manual":{"ignored":true}})"), Stop::manual());
  for (const char* json : {R"({"manual":{},"packetCount":{"_0":5}})", "{}", R"({"other":{}})"}) {
    const auto decoded = decodeJSON<Stop>(json);
    ASSERT_FALSE(decoded.has_value()) << json;
    EXPECT_EQ(decoded.error().kind, Kind::typeMismatch);
    EXPECT_EQ(decoded.error().message, "Invalid number of keys found, expected one.");
  }
  testing::expectDecodeFailures<Stop>({
      {R"({"manual":true})", Kind::typeMismatch},
      {R"({"packetCount":{}})", Kind::keyNotFound},
      {R"({"packetCount":{"_0":-1}})", Kind::dataCorrupted},
      {R"({"packetCount":{"_0":1.5}})", Kind::dataCorrupted},
      {R"({"durationMilliseconds":{"_0":18446744073709551616}})", Kind::dataCorrupted},
      {R"({"durationMilliseconds":5})", Kind::typeMismatch},
  });
}

// The case takes part in hashing, so equal payloads under different cases hash apart, while equal
// conditions hash alike.
TEST(CaptureStopCondition, EqualityAndHashing) {
  EXPECT_NE(Stop::packetCount(5), Stop::durationMilliseconds(5));
  EXPECT_NE(std::hash<Stop>{}(Stop::packetCount(5)), std::hash<Stop>{}(Stop::durationMilliseconds(5)));
  EXPECT_EQ(std::hash<Stop>{}(Stop::packetCount(5)), std::hash<Stop>{}(Stop::packetCount(5)));
}

// The directory is stored as a file URL, so the space in /tmp/a b is written percent-encoded.
// Encoding leaves out the absent filter, and disabled writing writes only its mode. Decoding
// requires stopCondition, does not accept 0 for a bool, treats mode names as case-sensitive and
// rejects a negative size. For writing settings it tolerates null optionals and unknown keys.
TEST(CaptureOptions, JSON) {
  auto full = withWriting(CaptureFileWriting{Mode::ring, *FileURL::fromPath("/tmp/a b"), "t",
                                             CaptureFileFormat::pcap, 1048576, 3});
  full.captureFilterExpression = "tcp port 80";
  full.stopCondition = Stop::durationMilliseconds(60000);
  testing::expectRoundTrip(full);
  EXPECT_EQ(encodeJSON(CaptureOptions::defaults(std::nullopt)),
            R"({"promiscuousMode":false,"snapshotLength":65535,"kernelBufferSizeBytes":4194304,)"
            R"("readTimeoutMilliseconds":250,"stopCondition":{"manual":{}},)"
            R"("fileWriting":{"mode":"disabled"}})");
  EXPECT_EQ(encodeJSON(full.fileWriting),
            R"({"mode":"ring","directoryURL":"file:///tmp/a%20b","fileNameStem":"t",)"
            R"("format":"pcap","maxFileSizeBytes":1048576,"ringFileCount":3})");
  testing::expectDecodeFailures<CaptureOptions>({
      {R"({"promiscuousMode":false,"snapshotLength":1,"kernelBufferSizeBytes":1,)"
       R"("readTimeoutMilliseconds":1,"fileWriting":{"mode":"disabled"}})",
       Kind::keyNotFound},
      {R"({"promiscuousMode":0,"snapshotLength":1,"kernelBufferSizeBytes":1,)"
       R"("readTimeoutMilliseconds":1,"stopCondition":{"manual":{}},"fileWriting":{"mode":"disabled"}})",
       Kind::typeMismatch},
  });
  testing::expectDecodeFailures<CaptureFileWriting>({
      {R"({"mode":"Ring"})", Kind::dataCorrupted},
      {R"({"mode":"ring","maxFileSizeBytes":-1})", Kind::dataCorrupted},
      {R"({})", Kind::keyNotFound},
  });
  EXPECT_EQ(decodeJSON<CaptureFileWriting>(R"({"mode":"disabled","fileNameStem":null,"x":1})"),
            CaptureFileWriting::disabled());
}

// expectEveryCaseRoundTrips checks each enum case through its raw value, and fromRaw is
// case-sensitive. The absent middle field of a filter validation result is left out of the JSON.
TEST(CaptureFilterValidation, JSONAndRawValues) {
  testing::expectEveryCaseRoundTrips<CaptureFilterValidation::Disposition>();
  testing::expectEveryCaseRoundTrips<CaptureFileWriting::Mode>();
  EXPECT_FALSE(fromRaw<CaptureFileWriting::Mode>("Single"));
  const CaptureFilterValidation empty{CaptureFilterValidation::Disposition::invalid, std::nullopt,
                                      "Capture filters cannot be empty."};
  EXPECT_EQ(encodeJSON(empty),
            R"({"disposition":"invalid","message":"Capture filters cannot be empty."})");
  testing::expectRoundTrip(empty);
  testing::expectRoundTrip(
      CaptureFilterValidation{CaptureFilterValidation::Disposition::valid, "tcp", std::nullopt});
}

}  // namespace
}  // namespace vantler
