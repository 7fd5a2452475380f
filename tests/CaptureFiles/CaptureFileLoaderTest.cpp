#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "CaptureTestSupport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

using namespace vantler;
using capturetest::Bytes;
using capturetest::TemporaryFolder;

namespace {

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string loadError(const std::filesystem::path& path) {
  const auto loaded = loadCaptureFile(FileURL{path});
  if (loaded) return "<loaded>";
  EXPECT_EQ(loaded.error().code, 1007);
  return loaded.error().localizedDescription;
}

TEST(CaptureFileLoader, ChoosesTheReaderByTheFirstBytes) {
  TemporaryFolder folder;
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  Bytes notPcapng = {0x0A, 0x0D, 0x0D, 0x0B};
  notPcapng.resize(24);
  const Case cases[] = {
      {"empty", {}, "The capture file is shorter than a PCAP header."},
      {"three bytes of the block type", {0x0A, 0x0D, 0x0D}, "The capture file is shorter than a PCAP header."},
      {"exactly the block type", {0x0A, 0x0D, 0x0D, 0x0A}, "The PCAPNG section header is incomplete."},
      {"almost the block type", notPcapng, "The capture file is not PCAP or PCAPNG."},
  };
  for (const auto& c : cases) {
    const auto path = folder / c.name;
    writeFile(path, c.bytes);
    EXPECT_EQ(loadError(path), c.message) << c.name;
  }
}

TEST(CaptureFileLoader, UnreadableFilesFailWithOneSentence) {
  TemporaryFolder folder;
  const auto fifo = folder / "pipe.pcap";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", folder / "link.pcap");
  std::filesystem::create_symlink(fifo, folder / "link-to-pipe.pcap");
  std::filesystem::create_directory(folder / "folder.pcap");
  std::filesystem::create_symlink(folder / "folder.pcap", folder / "link-to-folder.pcap");
  std::filesystem::create_symlink("missing.pcap", folder / "dangling.pcap");
  // A FIFO must not hang the load, directly or through a link; a device or a directory is not read.
  for (const char* name : {"missing.pcap", "pipe.pcap", "link.pcap", "link-to-pipe.pcap", "folder.pcap",
                           "link-to-folder.pcap", "dangling.pcap"}) {
    EXPECT_EQ(loadError(folder / name), "Netloom could not read " + std::string(name) + ".") << name;
  }
}

// The user reaches their capture through a link: the load is that of the file it names.
TEST(CaptureFileLoader, FollowsLinksToTheCapture) {
  TemporaryFolder folder;
  const auto fixture = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles" / "loopback.pcapng";
  std::filesystem::create_symlink(fixture, folder / "latest.pcapng");
  std::filesystem::create_symlink("latest.pcapng", folder / "newest.pcapng");
  const auto direct = loadCaptureFile(FileURL{fixture});
  ASSERT_TRUE(direct);
  for (const char* name : {"latest.pcapng", "newest.pcapng"}) {
    const auto linked = loadCaptureFile(FileURL{folder / name});
    ASSERT_TRUE(linked) << name << ": " << linked.error().localizedDescription;
    EXPECT_EQ(linked->url.path, folder / name);
    ASSERT_EQ(linked->records.size(), direct->records.size()) << name;
    EXPECT_EQ(linked->records.back().rawBytes.toVector(), direct->records.back().rawBytes.toVector()) << name;
  }
}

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
    EXPECT_LT(bytesReadByThisProcess() - before, 1u << 20) << c.name;
  }
}

TEST(CaptureFileLoader, LoadSummaryText) {
  struct Case {
    std::size_t records;
    std::int64_t skipped;
    std::optional<std::string> reason;
    const char* line;
  };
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
    file.url = FileURL{"/some/where/trace.pcapng"};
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
  const Bytes packets[] = {{1, 2, 3}, {}, {4, 5, 6, 7, 8}, {}};
  for (const auto& packet : packets) {
    w.u32(1).u32(0).u32(static_cast<std::uint32_t>(packet.size())).u32(static_cast<std::uint32_t>(packet.size()));
    w.raw(packet);
  }
  const auto path = folder / "slices.pcap";
  writeFile(path, w.bytes());
  std::vector<NativePacketRecord> kept;
  {
    auto loaded = loadCaptureFile(FileURL{path});
    ASSERT_TRUE(loaded);
    kept = loaded->records;
  }
  std::filesystem::remove(path);
  ASSERT_EQ(kept.size(), std::size(packets));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].rawBytes.toVector(), packets[i]) << i;
    EXPECT_EQ(kept[i].rawBytes.empty(), packets[i].empty()) << i;
  }
  // The last record alone keeps its bytes.
  NativePacketRecord last = kept[2];
  kept.clear();
  EXPECT_EQ(last.rawBytes.toVector(), packets[2]);
}

TEST(CaptureFileLoader, PcapngRecordBytesOutliveTheLoadedFile) {
  const auto path = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles" / "loopback.pcapng";
  std::ifstream in(path, std::ios::binary);
  const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto copied = readCaptureFile(FileURL{path}, bytes);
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
    EXPECT_EQ(kept[i].interfaceName, copied->records[i].interfaceName) << i;
  }
}
