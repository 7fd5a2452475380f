/*
 * Tests loadCaptureFile end to end on files written into a temporary folder. The tests cover which
 * reader the first bytes select, the one-sentence error for paths that cannot be read, links, how
 * little is read before a refusal, loads under an address-space limit and under the record budget,
 * the summary line, and whether record bytes outlive the load. writeFile puts raw bytes on disk.
 * loadError expects a failed load of kind notAvailable and returns its message. Memory tests fork
 * a child so that setrlimit binds only that child, and the child reports back through a pipe as
 * text.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "CaptureTestSupport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"
#include "Vantler/CaptureFiles/PcapNGFileReader.hpp"

using namespace vantler;
using capturetest::Bytes;
using capturetest::TemporaryFolder;

namespace {

// Truncates any existing file and writes exactly these bytes, so an empty Bytes leaves an empty
// file.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// On success this returns "<loaded>" instead of touching error(), so the caller's EXPECT_EQ fails
// with a readable value; on failure it also checks that the error kind is notAvailable.
std::string loadError(const std::filesystem::path& path) {
  const auto loaded = loadCaptureFile(FileURL{path});
  if (loaded) return "<loaded>";
  EXPECT_TRUE(isNativeBridgeError(loaded.error(), NativeBridgeErrorKind::notAvailable));
  return loaded.error().localizedDescription;
}

TEST(CaptureFileLoader, ChoosesTheReaderByTheFirstBytes) {
  TemporaryFolder folder;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // Matches the PCAPNG block type except in its last byte, and is zero-padded to 24 bytes, the
  // classic PCAP header length, so it reaches the format check rather than failing the length
  // check.
  Bytes notPcapng = {0x0A, 0x0D, 0x0D, 0x0B};
  notPcapng.resize(24);
  // Fewer than four bytes cannot hold any header; the four bytes of the block type alone select
  // the PCAPNG reader, which then finds the section header incomplete.
  const Case cases[] = {
      {"empty", {}, "The capture file is shorter than a PCAP header."},
      {"three bytes of the block type", {0x0A, 0x0D, 0x0D}, "The capture file is shorter than a PCAP header."},
      {"exactly the block type", {0x0A, 0x0D, 0x0D, 0x0A}, "The PCAPNG section header is incomplete."},
      {"almost the block type", notPcapng, "The capture file is not PCAP or PCAPNG."},
  };
  for (const auto& c : cases) {
    // Each case gets its own file, named after the case, so the failure output identifies the
    // input.
    const auto path = folder / c.name;
    writeFile(path, c.bytes);
    EXPECT_EQ(loadError(path), c.message) << c.name;
  }
}

TEST(CaptureFileLoader, UnreadableFilesFailWithOneSentence) {
  TemporaryFolder folder;
  const auto fifo = folder / "pipe.pcap";
  // The test cannot go on without the FIFO, so this is an assertion rather than an expectation.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // /dev/null is a character device, reached here through a link.
  std::filesystem::create_symlink("/dev/null", folder / "link.pcap");
  std::filesystem::create_symlink(fifo, folder / "link-to-pipe.pcap");
  std::filesystem::create_directory(folder / "folder.pcap");
  std::filesystem::create_symlink(folder / "folder.pcap", folder / "link-to-folder.pcap");
  // The relative target resolves inside the folder, where no missing.pcap exists, so the link
  // dangles.
  std::filesystem::create_symlink("missing.pcap", folder / "dangling.pcap");
  // A FIFO must not hang the load, directly or through a link; a device or a directory is not read.
  for (const char* name : {"missing.pcap", "pipe.pcap", "link.pcap", "link-to-pipe.pcap", "folder.pcap",
                           "link-to-folder.pcap", "dangling.pcap"}) {
    // The message names the path's last component as given, never the target the link points to.
    EXPECT_EQ(loadError(folder / name), "Netloom could not read " + std::string(name) + ".") << name;
  }
}

// The user reaches their capture through a link: the load is that of the file it names.
TEST(CaptureFileLoader, FollowsLinksToTheCapture) {
  TemporaryFolder folder;
  const auto fixture = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles" / "loopback.pcapng";
  // An absolute link to the fixture, and below it a relative link to that link, so the second name
  // resolves through a chain of two.
  std::filesystem::create_symlink(fixture, folder / "latest.pcapng");
  std::filesystem::create_symlink("latest.pcapng", folder / "newest.pcapng");
  const auto direct = loadCaptureFile(FileURL{fixture});
  ASSERT_TRUE(direct);
  for (const char* name : {"latest.pcapng", "newest.pcapng"}) {
    const auto linked = loadCaptureFile(FileURL{folder / name});
    ASSERT_TRUE(linked) << name << ": " << linked.error().localizedDescription;
    // The result keeps the path the user gave, not the resolved target.
    EXPECT_EQ(linked->url.path, folder / name);
    ASSERT_EQ(linked->records.size(), direct->records.size()) << name;
    // Comparing the last record is a spot check that the link and the direct path read the same
    // bytes.
    EXPECT_EQ(linked->records.back().rawBytes.toVector(), direct->records.back().rawBytes.toVector()) << name;
  }
}

// Returns Linux's rchar counter from /proc/self/io, which counts bytes passed through read calls,
// including those served from the page cache. The file holds "key: value" lines, so the loop reads
// pairs until the key is "rchar:". If the key is absent, the test fails and the function returns
// 0.
std::uint64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A large file that is no capture is refused from its first bytes: it is never read whole.
TEST(CaptureFileLoader, RefusesALargeFileFromItsFirstBytes) {
  TemporaryFolder folder;
  // One gibibyte, 1,073,741,824 bytes, far more than the 1 MiB read allowance checked below.
  constexpr std::uint64_t largeSize = 1ull << 30;
  struct Case {
    const char* name;
    Bytes head;
    const char* message;
  };
  const Case cases[] = {
      {"text.pcap", capturetest::asBytes("GET / HTTP/1.1\r\nHost: example\r\n\r\n"),
       "The capture file is not PCAP or PCAPNG."},
      {"almost-pcapng.pcapng", {0x0A, 0x0D, 0x0D, 0x0B, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "The capture file is not PCAP or PCAPNG."},
  };
  for (const auto& c : cases) {
    const auto path = folder / c.name;
    writeFile(path, c.head);
    // Sparse: a gibibyte that costs no disk.
    std::filesystem::resize_file(path, largeSize);
    const auto before = bytesReadByThisProcess();
    EXPECT_EQ(loadError(path), c.message) << c.name;
    // Under 1 MiB read across the whole failed load shows that only the head was examined; the
    // difference also includes this process's own reading of /proc/self/io.
    EXPECT_LT(bytesReadByThisProcess() - before, 1u << 20) << c.name;
  }
}

// Loads `path` in a child process whose address space may grow by `slack` bytes at most, and
// describes the outcome: "loaded <records> <skipped> <reason>" or "failed <message>".
std::string loadUnderMemoryLimit(const std::filesystem::path& path, std::uint64_t slack) {
  int channel[2];
  if (::pipe(channel) != 0) return "no pipe";
  // Forking keeps RLIMIT_AS away from the test process itself, which would otherwise stay capped
  // for every later test.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    std::uint64_t sizeKiB = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // A line reads like "VmSize:   204800 kB"; stoull skips the leading blanks and stops at "
      // kB", giving the size in KiB.
      if (line.rfind("VmSize:", 0) == 0) sizeKiB = std::stoull(line.substr(7));
    }
    // The cap is the current size plus the slack: for 200,000 KiB and 96 MiB of slack it is
    // 204,800,000 + 100,663,296 = 305,463,296 bytes.
    const rlimit limit{sizeKiB * 1024 + slack, sizeKiB * 1024 + slack};
    // Stays "no limit" when setrlimit fails, so the parent sees that no load was attempted.
    std::string outcome = "no limit";
    if (::setrlimit(RLIMIT_AS, &limit) == 0) {
      const auto loaded = loadCaptureFile(FileURL{path});
      outcome = loaded ? "loaded " + std::to_string(loaded->records.size()) + " " +
                             std::to_string(loaded->skippedPacketCount) + " " +
                             loaded->partialLoadReason.value_or("none")
                       : "failed " + loaded.error().localizedDescription;
    }
    // The child leaves with _exit, which runs no atexit handlers and no gtest teardown in the
    // forked copy; exit code 0 means the whole outcome reached the pipe.
    const auto written = ::write(channel[1], outcome.data(), outcome.size());
    ::_exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string outcome;
  char buffer[256];
  // read returns 0 only once every write end is closed, which is why the parent closed its own
  // copy first; the child's copy closes when it exits.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child killed by a signal or exiting non-zero yields "the child died: " followed by whatever
  // it managed to write.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child died: " + outcome;
  return outcome;
}

// Running out of memory ends the load, keeping the records read, and never the process.
TEST(CaptureFileLoader, RunningOutOfMemoryEndsTheLoadCleanly) {
  TemporaryFolder folder;
  // 64 MiB of empty records: the load budget (1,048,576 records, about 200 MB as records) lies far
  // beyond the child's room, whatever free heap it inherits.
  constexpr std::uint32_t recordCount = 1u << 22;
  capturetest::ByteWriter pcap(true);
  // A little-endian classic PCAP header: magic, version 2.4, two zero fields, snapshot length
  // 65535, link type 1.
  pcap.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(1);
  writeFile(folder / "empty-records.pcap", pcap.bytes());
  // Extending with zeros makes each 16-byte record header describe an empty packet: 24 + 16 ×
  // 4,194,304 = 67,108,888 bytes.
  std::filesystem::resize_file(folder / "empty-records.pcap", 24 + 16ull * recordCount);
  capturetest::PcapNGBuilder ng;
  // A 16-byte simple packet block: the 12 bytes of framing plus the 4-byte original length, with
  // no data.
  const Bytes emptySimplePacket = ng.spb({}, 0);
  Bytes chunk;
  // 65,536 blocks of 16 bytes make a 1 MiB chunk; 64 writes of it give all 4,194,304 records.
  for (std::uint32_t i = 0; i < 65536; ++i)
    chunk.insert(chunk.end(), emptySimplePacket.begin(), emptySimplePacket.end());
  {
    std::ofstream out(folder / "empty-records.pcapng", std::ios::binary);
    const Bytes header = ng.shb();
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    for (std::uint32_t written = 0; written < recordCount; written += 65536)
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  }

  for (const char* name : {"empty-records.pcap", "empty-records.pcapng"}) {
    // 96 MiB of slack lets the load get partway before memory runs out.
    const auto roomy = loadUnderMemoryLimit(folder / name, 96u << 20);
    ASSERT_EQ(roomy.rfind("loaded ", 0), 0u) << name << ": " << roomy;
    // The reason can hold spaces, so it is read with getline after the two numbers.
    std::istringstream words(roomy.substr(7));
    std::size_t records = 0;
    std::int64_t skipped = -1;
    std::string reason;
    words >> records >> skipped;
    std::getline(words >> std::ws, reason);
    // More than 1000 records but not all of them: the load stopped partway through, neither at
    // once nor at the end.
    EXPECT_GT(records, 1000u) << name;
    EXPECT_LT(records, recordCount) << name;
    EXPECT_EQ(skipped, 0) << name;
    EXPECT_EQ(reason, outOfMemoryLoadReason) << name;
    // No room even for the file: the load error.
    EXPECT_EQ(loadUnderMemoryLimit(folder / name, 4u << 20), "failed Netloom could not read " + std::string(name) + ".");
  }
}

// A file of records smaller than any real frame stops at the load budget instead of costing
// memory out of all proportion to its size; real frames never reach it, not even those of a
// header-only capture with a 40-byte snapshot length.
TEST(CaptureFileLoader, FilesOfTinyRecordsStopAtTheLoadBudget) {
  TemporaryFolder folder;
  // Each record has a 16-byte header with timestamp i seconds and captured equal to original
  // length, followed by length bytes of 0x11.
  const auto pcapOf = [](std::uint32_t count, std::uint32_t length) {
    capturetest::ByteWriter pcap(true);
    pcap.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(1);
    for (std::uint32_t i = 0; i < count; ++i)
      pcap.u32(i).u32(0).u32(length).u32(length).raw(Bytes(length, 0x11));
    return pcap.bytes();
  };
  capturetest::PcapNGBuilder ng;
  // 100,000 empty simple packet blocks after one section header.
  Bytes emptyPackets = ng.shb();
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    const Bytes block = ng.spb({}, 0);
    emptyPackets.insert(emptyPackets.end(), block.begin(), block.end());
  }
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t records;
    std::optional<std::string> reason;
  };
  const std::string budget(memoryBudgetLoadReason);
  const Case cases[] = {
      {"empty.pcap", pcapOf(100'000, 0), loadedRecordBudget(24 + 100'000 * 16), budget},
      {"empty.pcapng", emptyPackets, loadedRecordBudget(emptyPackets.size()), budget},
      {"smallest-frames.pcap", pcapOf(100'000, 60), 100'000, std::nullopt},
      {"headers-only.pcap", pcapOf(100'000, 40), 100'000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(folder / c.name, c.bytes);
    const auto loaded = loadCaptureFile(FileURL{folder / c.name});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->records.size(), c.records);
    EXPECT_EQ(loaded->skippedPacketCount, 0);
    EXPECT_EQ(loaded->partialLoadReason, c.reason);
  }
  // 1,600,024 / 32 is only 50,000, so this size gets the floor instead.
  EXPECT_EQ(loadedRecordBudget(24 + 100'000 * 16), 65'536u);  // the floor: 64 MiB of estimates
  // 320,000,024 / 32 = 10,000,000.75, which truncates to 10,000,000.
  EXPECT_EQ(loadedRecordBudget(320'000'024), 10'000'000u);    // 32 bytes a record
}

TEST(CaptureFileLoader, LoadSummaryText) {
  struct Case {
    std::size_t records;
    std::int64_t skipped;
    std::optional<std::string> reason;
    const char* line;
  };
  // "packets" stays plural even for 0 and 1, while the skipped count switches between "record" and
  // "records".
  const Case cases[] = {
      {0, 0, std::nullopt, "Loaded 0 packets from trace.pcapng."},
      {1, 0, std::nullopt, "Loaded 1 packets from trace.pcapng."},
      {41, 1, "Stopped at an incomplete PCAPNG block.",
       "Loaded 41 packets from trace.pcapng. Skipped 1 malformed packet record. Stopped at an incomplete PCAPNG block."},
      {3, 2, std::nullopt, "Loaded 3 packets from trace.pcapng. Skipped 2 malformed packet records."},
      {3, 0, "Reason alone.", "Loaded 3 packets from trace.pcapng. Reason alone."},
  };
  for (const auto& c : cases) {
    NativeCaptureFile file;
    // Only the last path component, trace.pcapng, appears in the summary.
    file.url = FileURL{"/some/where/trace.pcapng"};
    // Default-constructed records suffice, since only their count reaches the text.
    file.records.resize(c.records);
    file.skippedPacketCount = c.skipped;
    file.partialLoadReason = c.reason;
    EXPECT_EQ(file.loadSummaryText("Loaded"), c.line);
  }
}

}  // namespace

// Records are slices of the loaded file: they must stay readable after everything else of the
// load is gone, and empty packets hold no bytes.
TEST(CaptureFileLoader, RecordBytesOutliveTheLoadedFile) {
  TemporaryFolder folder;
  capturetest::ByteWriter w(true);
  w.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(65535).u32(1);
  // Two of the four packets are empty, to check that zero-length slices work among non-empty ones.
  const Bytes packets[] = {{1, 2, 3}, {}, {4, 5, 6, 7, 8}, {}};
  for (const auto& packet : packets) {
    // Each record header uses timestamp 1 s, with captured and original lengths both equal to the
    // packet size.
    w.u32(1).u32(0).u32(static_cast<std::uint32_t>(packet.size())).u32(static_cast<std::uint32_t>(packet.size()));
    w.raw(packet);
  }
  const auto path = folder / "slices.pcap";
  writeFile(path, w.bytes());
  std::vector<NativePacketRecord> kept;
  {
    // The load result lives only in this scope, so by the checks below only the copied records
    // remain.
    auto loaded = loadCaptureFile(FileURL{path});
    ASSERT_TRUE(loaded);
    kept = loaded->records;
  }
  std::filesystem::remove(path);
  ASSERT_EQ(kept.size(), std::size(packets));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].rawBytes.toVector(), packets[i]) << i;
    // Empty packets must report empty(), not just compare equal to an empty vector.
    EXPECT_EQ(kept[i].rawBytes.empty(), packets[i].empty()) << i;
  }
  // The last record alone keeps its bytes.
  NativePacketRecord last = kept[2];
  // Clearing the copies drops every other record from the same load, so last must hold its bytes
  // on its own.
  kept.clear();
  EXPECT_EQ(last.rawBytes.toVector(), packets[2]);
}

// A file over 40 MiB is read in parts side by side: every record comes back whole, whichever
// parts its header and bytes fell in, and a file with a tail cut off mid-record keeps the
// records before it.
TEST(CaptureFileLoader, ALargeFileReadInPartsKeepsEveryByte) {
  TemporaryFolder folder;
  // 653 records of 16 + 65,521 bytes, plus the 24-byte header, give 42,795,685 bytes, just past 40
  // MiB (41,943,040).
  constexpr std::size_t kRecords = 653;  // sizes chosen so that records straddle the parts
  constexpr std::uint32_t kLength = 65'521;
  // The pattern varies with the record and the offset, and the offset / 251 term breaks the
  // 256-byte period, so a slice shifted by any small amount would mismatch.
  auto byteOf = [](std::size_t record, std::size_t offset) {
    return static_cast<std::uint8_t>((record * 131 + offset * 7 + offset / 251) & 0xFF);
  };
  capturetest::ByteWriter w(true);
  // The snapshot length of 262144 stays above each record's 65,521 bytes.
  w.u32(0xA1B2C3D4).u16(2).u16(4).u32(0).u32(0).u32(262144).u32(1);
  Bytes packet(kLength);
  for (std::size_t i = 0; i < kRecords; ++i) {
    for (std::size_t j = 0; j < kLength; ++j) packet[j] = byteOf(i, j);
    w.u32(static_cast<std::uint32_t>(i)).u32(0).u32(kLength).u32(kLength).raw(packet);
  }
  const Bytes whole = w.bytes();
  ASSERT_GT(whole.size(), std::size_t{40} << 20);
  // Cutting 1000 bytes leaves the last record's data short, so 652 records load and one counts as
  // skipped.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}}) {
    SCOPED_TRACE(cut);
    const auto path = folder / ("large-" + std::to_string(cut) + ".pcap");
    writeFile(path, Bytes(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut)));
    const auto loaded = loadCaptureFile(FileURL{path});
    ASSERT_TRUE(loaded);
    const std::size_t expected = cut == 0 ? kRecords : kRecords - 1;
    ASSERT_EQ(loaded->records.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
      const auto bytes = loaded->records[i].rawBytes.span();
      ASSERT_EQ(bytes.size(), kLength) << i;
      for (std::size_t j = 0; j < kLength; ++j)
        ASSERT_EQ(bytes[j], byteOf(i, j)) << "record " << i << ", byte " << j;
    }
    EXPECT_EQ(loaded->skippedPacketCount, cut == 0 ? 0 : 1);
  }
}

TEST(CaptureFileLoader, PcapngRecordBytesOutliveTheLoadedFile) {
  const auto path = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles" / "loopback.pcapng";
  std::ifstream in(path, std::ios::binary);
  // The whole fixture is read into memory and parsed by PcapNGReader directly, giving a reference
  // that does not depend on the loader.
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto copied = PcapNGReader{FileURL{path}, bytes}.read();
  ASSERT_TRUE(copied);
  std::vector<NativePacketRecord> kept;
  {
    auto loaded = loadCaptureFile(FileURL{path});
    ASSERT_TRUE(loaded);
    kept = loaded->records;
  }
  ASSERT_EQ(kept.size(), copied->records.size());
  ASSERT_FALSE(kept.empty());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].rawBytes.toVector(), copied->records[i].rawBytes.toVector()) << i;
    // Interface names are compared too, since they come from interface blocks rather than the
    // packet blocks themselves.
    EXPECT_EQ(kept[i].interfaceName, copied->records[i].interfaceName) << i;
  }
}
