// Reading the application's HTTP answer: framing, and the bounds on every part of it.
#include "netloom-mcp/NetloomMCPBridgeHTTP.hpp"

#include <gtest/gtest.h>

#include "netloom-mcp/NetloomMCPJsonLimits.hpp"

namespace netloom::mcp {
namespace {

using State = NetloomMCPHTTPReplyReader::State;

// What one reading gives back; status and body come from the reader fed the whole input, after its
// byte-by-byte twin was checked against it.
struct Read {
  State state;
  int status = 0;
  std::string body;
};

// Fed byte by byte as well as whole: where the bytes are cut must not matter.
Read read(const std::string& bytes) {
  NetloomMCPHTTPReplyReader whole;
  NetloomMCPHTTPReplyReader single;
  // A reply still incomplete after all bytes is closed off with finish(), which is how until-close
  // bodies become complete and cut replies become truncated.
  State state = whole.feed(bytes);
  if (state == State::needMore) state = whole.finish();
  State byByte = State::needMore;
  // Feeding stops at the first state other than needMore, so bytes after a complete reply, such as
  // IGNORED in the content-length case, are never fed to either reader.
  for (std::size_t i = 0; i < bytes.size() && byByte == State::needMore; ++i) {
    byByte = single.feed(bytes.substr(i, 1));
  }
  if (byByte == State::needMore) byByte = single.finish();
  // Both readers must reach the same state and body; a mismatch fails the test, but the whole
  // reader's result is still returned.
  EXPECT_EQ(byByte, state);
  EXPECT_EQ(single.body(), whole.body());
  return {state, whole.status(), whole.body()};
}

// A header section of exactly `size` bytes: status line, filler fields, blank line.
std::string headerSection(std::size_t size, const std::string& last = "") {
  std::string head = "HTTP/1.1 200 OK\r\n" + last;
  // Worked size: the filler line adds 8 bytes of name, rest - 10 fill bytes and 4 bytes of line
  // ends, so head.size() + rest + 2 = size; size must leave rest at least 10, and last must end
  // with its own line break.
  const std::size_t rest = size - head.size() - 2;
  head += "X-Fill: " + std::string(rest - 10, 'f') + "\r\n\r\n";
  return head;
}

// Each case must come out complete with its status and body whether fed whole or byte by byte;
// chunked is matched in any case and wins over Content-Length, any other coding is read until
// close, and 100 Continue is skipped before the final reply.
TEST(BridgeHTTPTest, FramingOfWellFormedAnswers) {
  const struct {
    const char* name;
    std::string bytes;
    int status;
    std::string body;
  } cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyIGNORED", 200, "body"},
      {"no reason phrase", "HTTP/1.1 201\r\nContent-Length: 0\r\n\r\n", 201, ""},
      {"until close", "HTTP/1.0 500 Oops\r\n\r\nall of it", 500, "all of it"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: t\r\n\r\n",
       200, "abcde"},
      {"chunked wins over a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\ntransfer-encoding: CHUNKED\r\n\r\n1\r\nx\r\n0\r\n\r\n", 200, "x"},
      {"other coding reads until close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nraw", 200, "raw"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 No\r\nContent-Length: 1\r\n\r\nx", 401, "x"},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read(c.bytes);
    EXPECT_EQ(got.state, State::complete);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.body);
  }
}

// Malformed framing must give invalid, while input that just stops, empty input included, must
// give truncated once finish() is called.
TEST(BridgeHTTPTest, BrokenAnswersAreInvalidAndCutOnesTruncated) {
  const struct {
    const char* name;
    std::string bytes;
    State state;
  } cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n", State::invalid},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", State::invalid},
      {"lengths disagree", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", State::invalid},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", State::invalid},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", State::invalid},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n", State::invalid},
      {"chunk size line without end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(5000, 'e'), State::invalid},
      {"nothing at all", "", State::truncated},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Le", State::truncated},
      {"cut in the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", State::truncated},
      {"cut before the last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n", State::truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.bytes).state, c.state);
  }
}

TEST(BridgeHTTPTest, HeaderSectionIsBoundedInBytesAndLines) {
  // Exactly the limit passes and one byte more is refused, so the bound is inclusive.
  EXPECT_EQ(read(headerSection(kMaxHeaderSectionBytes)).state, State::complete);
  EXPECT_EQ(read(headerSection(kMaxHeaderSectionBytes + 1)).state, State::invalid);
  // One endless line is refused as soon as it passes the bound, with no line end in sight.
  NetloomMCPHTTPReplyReader endless;
  // Only feed() is called, so the refusal must come from the byte count alone, not from finish().
  EXPECT_EQ(endless.feed("HTTP/1.1 200 OK\r\nX: " + std::string(kMaxHeaderSectionBytes, 'x')),
            State::invalid);

  // The status line and the blank line count too: withLines(n) adds n - 2 empty fields, so the
  // section has n lines in all.
  auto withLines = [](std::size_t lines) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 2; i < lines; ++i) head += "a:\r\n";
    return head + "\r\n";
  };
  EXPECT_EQ(read(withLines(kMaxHeaderLines)).state, State::complete);
  EXPECT_EQ(read(withLines(kMaxHeaderLines + 1)).state, State::invalid);
  // Interim answers and chunk trailers share the one budget.
  std::string interim;
  while (interim.size() < kMaxHeaderSectionBytes) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  // Each interim block alone is small, so invalid here means the bytes of all header sections seen
  // so far are summed.
  EXPECT_EQ(read(interim + "HTTP/1.1 200 OK\r\n\r\n").state, State::invalid);
  // A single trailer line as long as the whole budget must be refused.
  EXPECT_EQ(read("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
                 std::string(kMaxHeaderSectionBytes, 't') + "\r\n\r\n")
                .state,
            State::invalid);
}

TEST(BridgeHTTPTest, BodyIsBoundedByTheMessageLimit) {
  const std::string exact(kMaxMessageBytes, 'b');
  NetloomMCPHTTPReplyReader withLength;
  // A body of exactly kMaxMessageBytes completes from one feed() with no finish(), since
  // Content-Length tells the reader where it ends.
  EXPECT_EQ(withLength.feed("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(exact.size()) +
                            "\r\n\r\n" + exact),
            State::complete);
  // A longer length is refused before any of its body is read.
  NetloomMCPHTTPReplyReader tooLong;
  EXPECT_EQ(tooLong.feed("HTTP/1.1 200 OK\r\nContent-Length: " +
                         std::to_string(kMaxMessageBytes + 1) + "\r\n\r\n"),
            State::invalid);
  NetloomMCPHTTPReplyReader untilClose;
  // Without length or chunking the body ends only at close, so a body at the limit still waits;
  // the next byte passes the limit and is refused at once.
  EXPECT_EQ(untilClose.feed("HTTP/1.1 200 OK\r\n\r\n" + exact), State::needMore);
  EXPECT_EQ(untilClose.feed("b"), State::invalid);
  NetloomMCPHTTPReplyReader chunked;
  // Chunk sizes are hexadecimal; the reader must refuse once the sizes announced would carry the
  // body past the limit, before the second chunk's data arrives.
  EXPECT_EQ(chunked.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2000000\r\n" + exact +
                         "\r\n1\r\n"),
            State::invalid);
}

}  // namespace
}  // namespace netloom::mcp
