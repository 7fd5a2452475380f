/*
 * Tests the streaming pcap path: PcapStreamParser takes bytes through append and hands out one
 * record per nextPacket call, or an error. PcapStreamPacketSource does the same over a pipe
 * descriptor and reports each call as a packet, timeout, stop or failure. The helpers build
 * classic pcap headers and records byte by byte in either byte order, write them into a pipe, and
 * drain a source into an Outcome. parseWhole gives the reference Outcome from a single append. The
 * random-chunking test compares the pipe-fed source against it, and the editcap test compares the
 * source against libpcap reading the original file.
 */
#include "Vantler/CaptureFiles/PcapByteStreamSource.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vantler;
using netloom::platform::UniqueFd;

// Passed to posix_spawnp so the editcap child gets the test's environment and PATH lookup works as
// in the shell.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Pipe makePipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of the spawned editcap, apart from the stdout copy made by dup2.
  // A leaked write end in the child would keep the pipe open, so the reader would never see end of
  // stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}
// The loop covers partial writes. The PipedSource constructor writes before any reader exists, so
// everything it writes has to fit in the pipe's buffer or this call blocks.
void writeAll(int fd, const Bytes& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    // ASSERT_GT only returns from this void helper, so after a failed write the caller goes on;
    // the gtest failure is still recorded.
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
}

void put32(Bytes& out, std::uint32_t v, bool littleEndian) {
  for (int i = 0; i < 4; ++i) {
    // The byte order decides which end comes first: 0x01020304 gives 04 03 02 01 little-endian and
    // 01 02 03 04 big-endian.
    const int shift = littleEndian ? 8 * i : 8 * (3 - i);
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}
void put16(Bytes& out, std::uint16_t v, bool littleEndian) {
  if (littleEndian) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}
// Builds the 24-byte classic pcap global header. The magic selects microsecond or nanosecond
// timestamps, and writing it in the chosen byte order is what tells a reader the file's order.
// After the magic come version 2.4, two zero fields, a snapshot length of 65535 and the link-type
// field. Later tests count record offsets from this fixed 24.
Bytes globalHeader(bool littleEndian = true, bool nanoseconds = false, std::uint32_t linkType = 1) {
  Bytes out;
  put32(out, nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, littleEndian);
  put16(out, 2, littleEndian);
  put16(out, 4, littleEndian);
  put32(out, 0, littleEndian);
  put32(out, 0, littleEndian);
  put32(out, 65535, littleEndian);
  put32(out, linkType, littleEndian);
  return out;
}
// Builds one record: a 16-byte header (seconds, fraction, captured length taken from data.size(),
// original length) followed by the data. The original length is passed separately so tests can
// make it smaller or larger than the captured length.
Bytes record(std::uint32_t seconds, std::uint32_t fraction, const Bytes& data,
             std::uint32_t originalLength, bool littleEndian = true) {
  Bytes out;
  put32(out, seconds, littleEndian);
  put32(out, fraction, littleEndian);
  put32(out, static_cast<std::uint32_t>(data.size()), littleEndian);
  put32(out, originalLength, littleEndian);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A source over a pipe already holding `bytes`, its writer closed when `close` is set.
struct PipedSource {
  // The bytes go into the pipe before the source is built. When closeWriter is set, pipe.write is
  // destroyed at the end of this constructor, so the source sees end of stream right after these
  // bytes. Otherwise the test keeps the write end in writer and can feed more later.
  explicit PipedSource(const Bytes& bytes, bool closeWriter = true, std::int64_t timeout = 60000) {
    auto pipe = makePipe();
    writeAll(pipe.write.get(), bytes);
    if (!closeWriter) writer = std::move(pipe.write);
    source = std::make_unique<PcapStreamPacketSource>(std::move(pipe.read), timeout);
  }
  UniqueFd writer;
  std::unique_ptr<PcapStreamPacketSource> source;
};

std::string failureText(const LibpcapPacketReadResult& r) {
  const auto* failure = std::get_if<LibpcapPacketReadResult::Failure>(&r.value);
  return failure ? failure->message : "(not a failure)";
}

// Everything a source hands out up to its end.
struct Outcome {
  std::vector<LibpcapPacketReadResult::Packet> packets;
  std::string end;  // "stopped" or the failure text
};
bool samePacket(const LibpcapPacketReadResult::Packet& a,
                const LibpcapPacketReadResult::Packet& b) {
  return a.header.ts.tv_sec == b.header.ts.tv_sec && a.header.ts.tv_usec == b.header.ts.tv_usec &&
         a.header.caplen == b.header.caplen && a.header.len == b.header.len && a.bytes == b.bytes;
}
void expectSameOutcome(const Outcome& actual, const Outcome& expected) {
  ASSERT_EQ(actual.packets.size(), expected.packets.size());
  for (std::size_t i = 0; i < actual.packets.size(); ++i) {
    EXPECT_TRUE(samePacket(actual.packets[i], expected.packets[i])) << "packet " << i;
  }
  EXPECT_EQ(actual.end, expected.end);
}
// Reads until a stop or a failure. A timeout matches none of the three branches, so the loop
// simply asks again; drain only returns on an end.
Outcome drain(VNTLNativeLivePacketSource& source) {
  Outcome outcome;
  for (;;) {
    auto r = source.nextPacket();
    if (auto* p = std::get_if<LibpcapPacketReadResult::Packet>(&r.value)) {
      outcome.packets.push_back(std::move(*p));
    } else if (r.isStopped()) {
      outcome.end = "stopped";
      return outcome;
    } else if (r.isFailure()) {
      outcome.end = failureText(r);
      return outcome;
    }
  }
}
// The whole stream parsed in one step, with the same end rules as the source.
Outcome parseWhole(const Bytes& stream) {
  PcapStreamParser parser;
  parser.append(stream);
  Outcome outcome;
  for (;;) {
    auto next = parser.nextPacket();
    // A parser error ends the outcome with its message, in the same form drain takes from a
    // failure result.
    if (!next) {
      outcome.end = next.error().localizedDescription;
      return outcome;
    }
    // An empty optional means no complete record is buffered. That is the point where the
    // unconsumed tail decides the ending.
    if (!*next) break;
    outcome.packets.push_back(std::move(**next));
  }
  // Bytes left past consumed mean a header or record was cut off. Ten bytes give consumed 0 < 10
  // and the mid-packet text, while an empty stream gives 0 < 0 and "stopped", which matches the
  // source's cases.
  outcome.end = static_cast<std::size_t>(parser.consumed) < parser.buffer.size()
                    ? "The capture stream ended in the middle of a packet."
                    : "stopped";
  return outcome;
}

TEST(PcapStreamParser, HandsOutRecordsInEitherByteOrderAndResolution) {
  struct Case {
    const char* what;
    bool littleEndian;
    bool nanoseconds;
    std::uint32_t fraction;
    std::uint32_t capturedBytes;
    std::uint32_t originalLength;
    long expectedMicroseconds;
    std::uint32_t expectedWireLength;
  };
  // Each case traces the conversion. Nanoseconds are divided by 1000 with truncation: 1999999999
  // becomes 1999999 and 1500 becomes 1, and the result is not folded into tv_sec. A microsecond
  // fraction of 4000000000 is capped at INT32_MAX. An original length of 4 below a captured 10 is
  // raised to 10.
  const std::vector<Case> cases = {
      {"little-endian microseconds", true, false, 999999, 5, 60, 999999, 60},
      {"big-endian microseconds", false, false, 17, 5, 5, 17, 5},
      {"nanoseconds are divided", true, true, 1999999999, 3, 3, 1999999, 3},
      {"big-endian nanoseconds", false, true, 1500, 3, 3, 1, 3},
      {"microsecond fraction capped", true, false, 4000000000u, 3, 3, INT32_MAX, 3},
      {"original shorter than captured", true, false, 0, 10, 4, 0, 10},
      {"empty record", false, false, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data(c.capturedBytes, 0x5A);
    PcapStreamParser parser;
    parser.append(concat({globalHeader(c.littleEndian, c.nanoseconds),
                          record(1700000000, c.fraction, data, c.originalLength, c.littleEndian)}));
    auto next = parser.nextPacket();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    const auto& packet = **next;
    EXPECT_EQ(packet.header.ts.tv_sec, 1700000000);
    EXPECT_EQ(packet.header.ts.tv_usec, c.expectedMicroseconds);
    EXPECT_EQ(packet.header.caplen, c.capturedBytes);
    EXPECT_EQ(packet.header.len, c.expectedWireLength);
    EXPECT_EQ(packet.bytes, data);
    EXPECT_EQ(parser.isLittleEndian, c.littleEndian);
    EXPECT_EQ(parser.hasNanosecondTimestamps, c.nanoseconds);
    // A second call after the only record succeeds with nothing in it: running out of whole
    // records is not an error.
    auto after = parser.nextPacket();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
  }
}

// The field is masked to its low 26 bits. 0x14000001 loses its top bits and gives 1, 0xFFFFFFFF
// gives 0x03FFFFFF, and 0x00010001 lies below bit 26 so it stays 65537.
TEST(PcapStreamParser, LinkTypeKeepsTheLow26Bits) {
  struct Case {
    std::uint32_t field;
    std::int32_t linkType;
  };
  // The top bits carry the FCS length: they are not part of the link type.
  for (const auto& c : std::vector<Case>{
           {1, 1}, {0x00010001, 65537}, {0x14000001, 1}, {0xFFFFFFFF, 0x03FFFFFF}, {258, 258}}) {
    SCOPED_TRACE(c.field);
    PcapStreamParser parser;
    parser.append(globalHeader(false, false, c.field));
    // A header alone is enough: nextPacket succeeds without a packet and has already set
    // linkLayerType.
    ASSERT_TRUE(parser.nextPacket().has_value());
    EXPECT_EQ(parser.linkLayerType, c.linkType);
  }
}

TEST(PcapStreamParser, RefusesBadMagicAndOversizedRecordsAgainAndAgain) {
  struct Case {
    const char* what;
    Bytes stream;
    std::string message;
  };
  // 1048576 bytes is the largest captured length accepted, checked after the loop. The oversized
  // case patches the same field to one byte more.
  const Bytes atLimit(1048576, 1);
  const std::vector<Case> cases = {
      {"text", Bytes(24, 'x'), "The capture stream isn't pcap."},
      {"pcapng", concat({{0x0A, 0x0D, 0x0D, 0x0A}, Bytes(20, 0)}),
       "The capture stream isn't pcap."},
      {"oversized", concat({globalHeader(), record(0, 0, {}, 0)}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes stream = c.stream;
    std::string message = c.message;
    if (message.empty()) {
      // The record header starts at offset 24 and its captured-length field at 8 within it. The
      // little-endian bytes 01 00 10 00 read as 0x00100001.
      stream[24 + 8] = 0x01;  // captured length 1048577
      stream[24 + 9] = 0x00;
      stream[24 + 10] = 0x10;
      message = "The capture stream has a 1048577-byte packet, so it isn't valid pcap.";
    }
    PcapStreamParser parser;
    parser.append(stream);
    // The second call fails the same way, so a refused stream stays refused and the parser does
    // not move on past the bad bytes.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto next = parser.nextPacket();
      ASSERT_FALSE(next.has_value());
      EXPECT_TRUE(isNativeBridgeError(next.error(), NativeBridgeErrorKind::unusableSource));
      EXPECT_EQ(next.error().localizedDescription, message);
    }
  }
  PcapStreamParser parser;
  parser.append(concat({globalHeader(), record(0, 0, atLimit, 1048576)}));
  auto next = parser.nextPacket();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->bytes.size(), 1048576u);
}

TEST(PcapStreamPacketSource, EndsCleanlyOrReportsABrokenEnd) {
  struct Case {
    const char* what;
    Bytes stream;
    std::size_t packets;
    std::string end;
    std::int32_t linkType;
  };
  const Bytes one = concat({globalHeader(true, false, 113), record(1, 2, {1, 2, 3}, 3)});
  // Dropping the last data byte leaves a complete record header and one byte too few of data. No
  // packet comes out, and the end reads as mid-packet.
  Bytes cut = one;
  cut.pop_back();
  const std::vector<Case> cases = {
      {"closes right away", {}, 0, "stopped", 1},
      {"ten bytes", Bytes(10, 0xD4), 0, "The capture stream ended in the middle of a packet.", 1},
      {"text", Bytes(24, 'x'), 0, "The capture stream isn't pcap.", 1},
      {"header only", globalHeader(true, false, 113), 0, "stopped", 113},
      {"one record", one, 1, "stopped", 113},
      {"record cut short", cut, 0, "The capture stream ended in the middle of a packet.", 113},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipedSource piped(c.stream);
    const auto outcome = drain(*piped.source);
    EXPECT_EQ(outcome.packets.size(), c.packets);
    EXPECT_EQ(outcome.end, c.end);
    // Before any header is read, as in the empty, ten-byte and text cases, the source still
    // reports link type 1.
    EXPECT_EQ(piped.source->linkLayerType(), c.linkType);
    EXPECT_FALSE(piped.source->appliesKernelFilter());
  }
}

TEST(PcapStreamPacketSource, ClampsItsTimeout) {
  for (const auto& [given, kept] : std::vector<std::pair<std::int64_t, std::int32_t>>{
           {0, 1}, {-7, 1}, {250, 250}, {std::int64_t{1} << 40, INT32_MAX}}) {
    PcapStreamPacketSource source(makePipe().read, given);
    EXPECT_EQ(source.timeoutMilliseconds(), kept);
  }
}

TEST(PcapStreamPacketSource, ARecordArrivingInThreeReadsComesAfterTheThird) {
  const Bytes stream = concat({globalHeader(), record(5, 6, Bytes(40, 7), 40)});
  PipedSource piped({}, /*closeWriter=*/false);
  auto& source = *piped.source;
  // The first 30 bytes are the 24-byte header plus 6 bytes of the record header. The next 20
  // complete the header at byte 40 and add 10 of the 40 data bytes. Each partial delivery yields a
  // timeout, neither a packet nor a failure.
  writeAll(piped.writer.get(), Bytes(stream.begin(), stream.begin() + 30));
  EXPECT_TRUE(source.nextPacket().isTimeout());
  writeAll(piped.writer.get(), Bytes(stream.begin() + 30, stream.begin() + 50));
  EXPECT_TRUE(source.nextPacket().isTimeout());
  writeAll(piped.writer.get(), Bytes(stream.begin() + 50, stream.end()));
  const auto third = source.nextPacket();
  ASSERT_TRUE(third.isPacket());
  EXPECT_EQ(std::get<LibpcapPacketReadResult::Packet>(third.value).bytes, Bytes(40, 7));
}

TEST(PcapStreamPacketSource, ASecondBufferedRecordNeedsNoPoll) {
  const Bytes stream = concat({globalHeader(), record(1, 0, {1}, 1), record(2, 0, {2}, 1)});
  // The writer stays open and silent: a poll would wait out the whole minute.
  PipedSource piped(stream, /*closeWriter=*/false, 60000);
  const auto started = Clock::now();
  EXPECT_TRUE(piped.source->nextPacket().isPacket());
  const auto second = piped.source->nextPacket();
  ASSERT_TRUE(second.isPacket());
  EXPECT_EQ(std::get<LibpcapPacketReadResult::Packet>(second.value).header.ts.tv_sec, 2);
  // Ten seconds is far below the 60-second poll. A second packet within it shows it was cut from
  // the buffer without waiting on the silent pipe.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST(PcapStreamPacketSource, BreakingWakesABlockedReadAtOnce) {
  // A timeout of a full day means the only way for the reader to return promptly is the break.
  PipedSource piped(globalHeader(), /*closeWriter=*/false, 24LL * 3600 * 1000);
  auto& source = *piped.source;
  std::atomic<bool> reading{false};
  LibpcapPacketReadResult result{LibpcapPacketReadResult::Timeout{}};
  Clock::time_point returned;
  std::thread reader([&] {
    reading = true;
    result = source.nextPacket();  // consumes the header, then blocks in poll
    // The first call may end with a timeout after taking only the header; in that case the second
    // call is the one the break has to wake.
    if (result.isTimeout()) result = source.nextPacket();
    returned = Clock::now();
  });
  while (!reading) std::this_thread::yield();
  // Give the reader time to reach poll; the break must work whether it has or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto breakAt = Clock::now();
  source.breakLoop();
  reader.join();
  EXPECT_TRUE(result.isStopped());
  // Join orders the writes to result and returned before these reads, so plain variables are
  // enough here. Only the start signal needs to be atomic.
  EXPECT_LT(returned - breakAt, std::chrono::milliseconds(100));

  // The break is used up: the source reads on afterwards.
  writeAll(piped.writer.get(), record(9, 0, {1, 2}, 2));
  EXPECT_TRUE(source.nextPacket().isPacket());
  source.breakLoop();
  // A break issued while nobody is reading makes the next call return stopped straight away.
  EXPECT_TRUE(source.nextPacket().isStopped());
  piped.writer.reset();
  // After the writer closes, end of stream also reads as stopped, and so does every call after
  // close().
  EXPECT_TRUE(source.nextPacket().isStopped());
  source.close();
  EXPECT_TRUE(source.nextPacket().isStopped());
}

// Random packet streams written into a pipe in random chunks give what one whole read gives.
TEST(PcapStreamPacketSource, RandomChunkingChangesNothing) {
  ::signal(SIGPIPE, SIG_IGN);  // a reader that stops early makes the writer's write fail
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // The seed fixes everything: byte order, resolution, link types below 300, up to 39 records,
    // and the chunk seed for the writer.
    const bool littleEndian = random() % 2 == 0;
    Bytes stream = globalHeader(littleEndian, random() % 2 == 0, random() % 300);
    const int packets = static_cast<int>(random() % 40);
    for (int i = 0; i < packets; ++i) {
      // One record in eight is up to 150000 bytes, larger than a pipe buffer or a 90000-byte
      // chunk, so such a record always arrives over several reads. No size here reaches 1048577,
      // and random fractions and original lengths exercise the cap, the division and the length
      // raise.
      const std::uint32_t size = random() % 8 == 0 ? random() % 150000 : random() % 1600;
      Bytes data(size);
      for (auto& b : data) b = static_cast<std::uint8_t>(random());
      stream = concat({stream, record(random(), random(), data, random() % 3000, littleEndian)});
    }
    switch (random() % 5) {  // damage some streams
      case 0:
        // The cut may land anywhere, including 0 or inside the header.
        if (!stream.empty()) stream.resize(random() % stream.size());
        break;
      case 1:
        // Only done when the first record's header exists (24 + 16 = 40 bytes). This puts 0x20
        // into the most significant byte of that record's captured length in either byte order,
        // making it at least 0x20000000 and so oversized.
        if (stream.size() > 40) stream[24 + 8 + (littleEndian ? 3 : 0)] = 0x20;  // oversized
        break;
      case 2:
        // A single flipped bit in one of the first four bytes, the magic. The header is always
        // present at this point, so the index is in range.
        stream[random() % 4] ^= 0x10;  // magic
        break;
      default:
        break;
    }

    auto pipe = makePipe();
    // The thread owns the write end, and destroying it on return is what gives the reader its end
    // of stream. Each chunk size is 1 to 90000 bytes.
    std::thread writer([&stream, seed = random(), fd = std::move(pipe.write)]() mutable {
      std::mt19937 chunks(seed);
      std::size_t at = 0;
      while (at < stream.size()) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + chunks() % 90000);
        const auto written = ::write(fd.get(), stream.data() + at, n);
        if (written <= 0) return;  // the reader gave up on a broken stream
        at += static_cast<std::size_t>(written);
      }
    });
    PcapStreamPacketSource source(std::move(pipe.read), 60000);
    const auto outcome = drain(source);
    if (outcome.end != "stopped") {
      // Unread bytes keep the writer blocked; closing the read end releases it.
      source.close();
    }
    writer.join();
    // The result must equal the whole-buffer parse packet for packet and end for end, whatever the
    // chunking.
    expectSameOutcome(outcome, parseWhole(stream));
  }
}

// editcap's classic pcap, piped in, reads exactly as libpcap reads the capture file itself.
TEST(PcapStreamPacketSource, EditcapOutputMatchesLibpcapReadingTheFile) {
  const std::string fixture =
      std::string(NETLOOM_FIXTURES_DIR) + "/packetsources/loopback-udp-tcp.pcapng";
  auto pipe = makePipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the pipe's write end, and editcap is told to write to "-".
  posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), STDOUT_FILENO);
  const char* argv[] = {"editcap", "-F", "pcap", fixture.c_str(), "-", nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawnp(&child, "editcap", &actions, nullptr, const_cast<char**>(argv), environ),
            0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copy of the write end, so the source sees end of stream only when editcap
  // exits.
  pipe.write.reset();

  PcapStreamPacketSource source(std::move(pipe.read), 60000);
  const auto ours = drain(source);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has to exit normally with status 0; otherwise the comparison below would rest on
  // partial output.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  // libpcap opens the pcapng fixture directly. Its packets and ending are collected in the same
  // Outcome form as the source's.
  PcapHandle file(pcap_open_offline(fixture.c_str(), errorBuffer));
  ASSERT_TRUE(file) << errorBuffer;
  Outcome theirs;
  for (;;) {
    auto r = readNextPacket(file.get());
    if (auto* p = std::get_if<LibpcapPacketReadResult::Packet>(&r.value)) {
      theirs.packets.push_back(std::move(*p));
      continue;
    }
    theirs.end = r.isStopped() ? "stopped" : failureText(r);
    break;
  }
  EXPECT_EQ(theirs.packets.size(), 21u);
  expectSameOutcome(ours, theirs);
  EXPECT_EQ(source.linkLayerType(), pcap_datalink(file.get()));
}

}  // namespace
