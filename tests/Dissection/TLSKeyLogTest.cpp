/*
 * Tests TLSKeyLog at two levels. countKeyLogLine classifies one line into key, session and invalid
 * counts. summarize scans a file chunk by chunk into a TLSKeyLogSummary of byte, key, session and
 * invalid-line counts plus a binary flag. Given a previous summary, summarize resumes from its
 * resume offset when the same file has only grown, and rescans from the start when the file number
 * changes or the file is shorter. A fixture gives each file test its own directory, and the last
 * test routes the key log preference through a link and checks that a TLS capture decrypts.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Dissection/TLSKeyLog.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {
namespace {

using vantler::FileURL;
using vantler::TLSKeyLog;
using vantler::TLSKeyLogLineCounts;
using vantler::TLSKeyLogSummary;

// With the default 'a' every character is a hex digit, so only the count decides whether a field
// has a valid length.
std::string hex(std::size_t digits, char c = 'a') { return std::string(digits, c); }

struct LineCase {
  std::string line;
  TLSKeyLogLineCounts counts;
};

TEST(TLSKeyLogLine, Classification) {
  // Counts are {keys, sessions, invalid}: a session line counts as a key too, while comments and
  // blank lines count nothing.
  const TLSKeyLogLineCounts session{1, 1, 0}, key{1, 0, 0}, invalid{0, 0, 1}, nothing{};
  // The rows pin these rules: labels are case-sensitive and fields are split only by runs of
  // spaces, not tabs. Trailing spaces and a CR are dropped, and hex digits may be upper or lower
  // case. Each label needs its own field lengths (CLIENT_RANDOM 64 and 96, RSA 16). A third field,
  // a non-hex digit, non-text bytes or a 2,000-byte line make the line invalid.
  const LineCase cases[] = {
      {"CLIENT_RANDOM " + hex(64) + " " + hex(96), session},
      {"CLIENT_RANDOM " + hex(64) + " " + hex(95), invalid},
      {"CLIENT_RANDOM " + hex(64, 'F') + " " + hex(96, '9'), session},
      {"client_random " + hex(64) + " " + hex(96), invalid},
      {"CLIENT_RANDOM  " + hex(64) + "  " + hex(96) + " \r", session},
      {"CLIENT_RANDOM\t" + hex(64) + "\t" + hex(96), invalid},
      {"CLIENT_RANDOM " + hex(64), invalid},
      {"CLIENT_RANDOM " + hex(64) + " " + hex(96) + " extra", invalid},
      {"SERVER_TRAFFIC_SECRET_0 " + hex(64) + " " + hex(64), key},
      {"EXPORTER_SECRET " + hex(64) + " " + hex(2), key},
      {"CLIENT_HANDSHAKE_TRAFFIC_SECRET " + hex(64) + " " + hex(64), session},
      {"PMS_CLIENT_RANDOM " + hex(64) + " " + hex(10), session},
      {"RSA " + hex(16) + " " + hex(10), session},
      {"RSA " + hex(15) + " " + hex(10), invalid},
      {"RSA Session-ID:" + hex(3) + " Master-Key:" + hex(96), session},
      {"RSA Session-ID:" + hex(3) + " Master-Key:" + hex(94), invalid},
      {"RSA Session-ID: Master-Key:" + hex(96), invalid},
      {"ECH_SECRET " + hex(64) + " " + hex(4), key},
      {"ECH_SECRET " + hex(129) + " " + hex(4), invalid},
      {"ECH_CONFIG " + hex(44) + " " + hex(4), key},
      {"ECH_CONFIG " + hex(43) + " " + hex(4), invalid},
      {"CLIENT_RANDOM " + hex(64) + " " + hex(95) + "g", invalid},
      {"# CLIENT_RANDOM comment", nothing},
      {"   \t", nothing},
      {"", nothing},
      {"\xff\xfe", invalid},
      {std::string(2000, 'x'), invalid},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so the 2,000-byte row doesn't flood the trace.
    SCOPED_TRACE(c.line.substr(0, 60));
    EXPECT_EQ(TLSKeyLog::countKeyLogLine(c.line), c.counts);
  }
}

// Each test works in a directory named after itself under the configuration directory. The
// directory is removed before and after, so a failed earlier run leaves nothing behind.
class TLSKeyLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = std::filesystem::path(configurationDirectory()) /
                 ("keylog-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(directory_);
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  FileURL url(const std::string& name) const { return *FileURL::fromPath(directory_ / name); }
  void write(const std::string& name, const std::string& text, bool append = false) const {
    // Binary mode keeps "\r\n" byte for byte. Append mode lets a test grow a file that was already
    // summarized.
    std::ofstream out(directory_ / name, append ? std::ios::app | std::ios::binary
                                                : std::ios::trunc | std::ios::binary);
    out << text;
  }
  // An error fails the test with its description, and an empty summary is returned so the
  // remaining expectations still run.
  TLSKeyLogSummary summarize(const std::string& name,
                             const std::optional<TLSKeyLogSummary>& previous = {}) const {
    auto summary = TLSKeyLog::summarize(url(name), previous);
    EXPECT_TRUE(summary.has_value()) << summary.error().localizedDescription;
    return summary.value_or(TLSKeyLogSummary{});
  }
  // Keeps only the five counted fields, so expectations written with the five-value constructor
  // ignore where a later scan could resume.
  static TLSKeyLogSummary counts(const TLSKeyLogSummary& s) {
    return {s.byteCount, s.keyCount, s.sessionCount, s.invalidLineCount, s.containsBinaryData};
  }

  std::filesystem::path directory_;
};

// `bytes` bytes of short comment lines (a comment longer than 1110 bytes is invalid).
std::string comments(std::size_t bytes) {
  // Each line is 99 '#' plus a feed, 100 bytes. For 250 bytes, two full lines are followed by 49
  // '#' and a feed, 250 in all.
  std::string text;
  while (text.size() + 100 <= bytes) text.append(99, '#').push_back('\n');
  text.append(bytes - text.size() - 1, '#').push_back('\n');
  return text;
}

// 14 + 64 + 1 + 96 = 175 characters.
const std::string kSessionLine = "CLIENT_RANDOM " + hex(64) + " " + hex(96);
// 24 + 64 + 1 + 64 = 153 characters.
const std::string kKeyLine = "SERVER_TRAFFIC_SECRET_0 " + hex(64) + " " + hex(64);

// An empty file counts nothing and still counts as a key log, while a file whose only line is
// noise does not.
TEST_F(TLSKeyLogFile, EmptyCommentsAndCRLF) {
  write("empty", "");
  const auto empty = summarize("empty");
  EXPECT_EQ(counts(empty), TLSKeyLogSummary(0, 0, 0, 0, false));
  EXPECT_TRUE(empty.isKeyLog());
  const std::string text = "# comment\r\n\r\n" + kSessionLine + "\r\n" + kKeyLine + "\r\nnoise\r\n";
  write("crlf", text);
  const auto crlf = summarize("crlf");
  // The comment and blank line count nothing and the CRs are dropped. "noise" is the one invalid
  // line, and byteCount covers every byte including the CRs.
  EXPECT_EQ(counts(crlf), TLSKeyLogSummary(text.size(), 2, 1, 1, false));
  EXPECT_TRUE(crlf.isKeyLog());
  write("noise", "not a key log\n");
  EXPECT_FALSE(summarize("noise").isKeyLog());
}

TEST_F(TLSKeyLogFile, ResumesAfterAnAppendCountingTheTrailingLineOnce) {
  // The first 30 characters of the key line have no feed, so the file is 175 + 1 + 30 = 206 bytes.
  write("log", kSessionLine + "\n" + kKeyLine.substr(0, 30));
  const auto first = summarize("log");
  EXPECT_EQ(counts(first), TLSKeyLogSummary(kSessionLine.size() + 31, 1, 1, 1, false))
      << "the cut line counts as invalid for now";
  // Resumption starts at byte 176, the start of the cut line, so the cut line is read again whole.
  EXPECT_EQ(first.resumeOffset(), kSessionLine.size() + 1);
  EXPECT_EQ(first.trailingLine(), (TLSKeyLogLineCounts{0, 0, 1}));
  write("log", kKeyLine.substr(30) + "\n" + kSessionLine + "\n", true);
  const auto resumed = summarize("log", first);
  const auto fresh = summarize("log");
  EXPECT_EQ(resumed, fresh);
  // Resumed, the cut line's provisional invalid count is gone: 3 keys from two session lines and
  // one key line.
  EXPECT_EQ(counts(resumed), TLSKeyLogSummary(fresh.byteCount, 3, 2, 0, false));
}

TEST_F(TLSKeyLogFile, ReplacedOrShrunkFilesAreScannedAfresh) {
  write("log", kSessionLine + "\n" + kSessionLine + "\n");
  const auto first = summarize("log");
  EXPECT_EQ(first.keyCount, 2);
  // Another file at the same path: a new file number.
  write("other", kKeyLine + "\n");
  // The rename puts a new file at the path, so the previous summary's counts are dropped and only
  // the 154-byte key line is counted.
  std::filesystem::rename(directory_ / "other", directory_ / "log");
  const auto replaced = summarize("log", first);
  EXPECT_EQ(counts(replaced), TLSKeyLogSummary(kKeyLine.size() + 1, 1, 0, 0, false));
  EXPECT_NE(replaced.fileNumber(), first.fileNumber());
  // The same file, truncated below the resume offset.
  write("log", "x\n");
  const auto shrunk = summarize("log", replaced);
  EXPECT_EQ(counts(shrunk), TLSKeyLogSummary(2, 0, 0, 1, false));
}

TEST_F(TLSKeyLogFile, BinaryChunkStopsTheScan) {
  const std::size_t chunk = 1024 * 1024;
  std::string text;
  while (text.size() + kSessionLine.size() + 1 <= chunk) text += kSessionLine + "\n";
  const auto lines = static_cast<std::int64_t>(text.size() / (kSessionLine.size() + 1));
  text.resize(chunk, '#');  // the last line of the first chunk runs into the second
  // The second chunk holds a NUL at its byte 1,000 and ends just before the feed that precedes the
  // key line.
  text += std::string(1000, 'a') + '\0' + std::string(chunk - 1001, 'b') + "\n" + kKeyLine + "\n";
  write("binary", text);
  const auto binary = summarize("binary");
  // The scan ends with the binary chunk, so byteCount is 2 MiB and the key line after it is never
  // counted.
  EXPECT_EQ(counts(binary), TLSKeyLogSummary(2 * chunk, lines, lines, 0, true));
  const auto again = summarize("binary", binary);
  EXPECT_EQ(again, binary) << "a binary summary never resumes";
}

TEST_F(TLSKeyLogFile, OverlongLineIsInvalidAcrossChunks) {
  const std::size_t chunk = 1024 * 1024;
  // The 2,000-byte line starts 999 bytes before the first chunk ends, so it is split across two
  // chunks.
  std::string text = comments(chunk - 999);
  text += std::string(2000, 'k') + "\n" + kSessionLine + "\n";
  write("long", text);
  const auto crossing = summarize("long");
  EXPECT_EQ(counts(crossing), TLSKeyLogSummary(text.size(), 1, 1, 1, false));
  write("short", std::string(2000, 'k') + "\n");
  EXPECT_EQ(summarize("short").invalidLineCount, 1);
  // A long trailing line without a line feed is capped while carried, still invalid.
  write("tail", comments(chunk - 9) + std::string(5000, 'k'));
  const auto tail = summarize("tail");
  EXPECT_EQ(tail.invalidLineCount, 1);
  EXPECT_EQ(tail.trailingLine(), (TLSKeyLogLineCounts{0, 0, 1}));
}

// 2,000 printable bytes whose first 1,111 alone would make a valid key line (leading spaces are
// trimmed, PMS_CLIENT_RANDOM takes a secret of any length): invalid whether or not the line
// feed lies in the next chunk, as the bytes carried over the chunk's end are capped.
TEST_F(TLSKeyLogFile, OverlongLineIsInvalidWhateverItsFirstBytes) {
  const std::size_t chunk = 1024 * 1024;
  // 200 spaces + 18 + 64 + 1 = 283 characters, then 1,717 hex digits make up the secret.
  std::string line = std::string(200, ' ') + "PMS_CLIENT_RANDOM " + hex(64) + " ";
  line += hex(2000 - line.size());
  ASSERT_EQ(line.size(), 2000u);
  ASSERT_EQ(TLSKeyLog::countKeyLogLine(line.substr(0, 1111)), (TLSKeyLogLineCounts{1, 1, 0}));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"alone", line + "\n" + kSessionLine + "\n"},
      {"crossing", comments(chunk - 2000) + line + "\n" + kSessionLine + "\n"},  // feed: 2nd chunk
      {"trailing", comments(chunk - 1500) + kSessionLine + "\n" + line},
  };
  // Each case holds one overlong line and one session line: 1 key, 1 session, 1 invalid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.name, c.text);
    EXPECT_EQ(counts(summarize(c.name)), TLSKeyLogSummary(c.text.size(), 1, 1, 1, false));
  }
}

TEST_F(TLSKeyLogFile, LinkIsReadLikeTheFile) {
  write("log", kSessionLine + "\n");
  std::filesystem::create_symlink(directory_ / "log", directory_ / "link");
  const auto viaLink = summarize("link");
  // The whole summaries must be equal, not only their counts.
  EXPECT_EQ(viaLink, summarize("log"));
  EXPECT_EQ(viaLink.keyCount, 1);
}

TEST_F(TLSKeyLogFile, NonRegularFilesAreRefusedAtOnce) {
  // Opening a FIFO for reading would block until a writer appears, so the refusal has to come
  // before any read.
  ASSERT_EQ(mkfifo((directory_ / "fifo").c_str(), 0600), 0);  // no writer: a read would hang
  const std::string socketPath = (directory_ / "socket").string();
  netloom::platform::UniqueFd socketFd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zero-initialised, so copying at most one byte less than the buffer leaves the
  // path terminated.
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink(directory_ / "fifo", directory_ / "fifo-link");
  // A FIFO, a link to it, a socket, the test directory itself (empty name) and a device are all
  // refused with the same error kind and text.
  for (const FileURL& target : {url("fifo"), url("fifo-link"), url("socket"), url(""),
                                *FileURL::fromPath("/dev/null")}) {
    SCOPED_TRACE(target.path.string());
    const auto refused = TLSKeyLog::summarize(target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(vantler::isNativeBridgeError(refused.error(),
                                             vantler::NativeBridgeErrorKind::notAvailable));
    EXPECT_EQ(refused.error().localizedDescription, "It isn't a regular file.");
  }
  const auto missing = TLSKeyLog::summarize(url("missing"));
  ASSERT_FALSE(missing.has_value());
  // A missing file reports the system error number rather than the "regular file" refusal.
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace
}  // namespace netloom::test

namespace netloom::test {
namespace {

// The key log is the user's own file: a link to it decrypts like the file itself.
TEST_F(TLSKeyLogFile, PreferenceFollowsALinkToTheKeyLog) {
  std::filesystem::create_symlink(fixturePath("tls-keylog.txt"), directory_ / "link");
  // The preference goes through the link to the fixture's key log. It is cleared before the checks
  // so a failure doesn't leave it set for later tests.
  vantler::TLSKeyLog::setKeyLogFile(url("link"));
  auto session = makeSession();
  const auto outcome = runTwoPasses(session.get(), readFixture("tls.pcap"));
  vantler::TLSKeyLog::setKeyLogFile(std::nullopt);
  const auto http = std::count_if(outcome.summaries.begin(), outcome.summaries.end(),
                                  [](const SummaryRow& row) { return row.protocol == "HTTP"; });
  // Two HTTP rows appear in tls.pcap only if its TLS traffic was decrypted with keys read through
  // the link.
  EXPECT_EQ(http, 2);
}

}  // namespace
}  // namespace netloom::test
