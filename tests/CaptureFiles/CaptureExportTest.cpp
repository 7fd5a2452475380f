/*
 * Exercises exportCaptureFile and exportRecord against real files in temporary folders. An export
 * writes a hidden temporary file beside the destination and renames it over the target, so each
 * failure case checks that the destination bytes and the folder listing are unchanged.
 * Destinations reached through symbolic links are resolved to the file they name, except links
 * owned by another user in a sticky folder, and a replaced file keeps its mode, owner and user
 * attributes. Round trips go through loadCaptureFile, libpcap and, when installed, tshark and
 * capinfos; tests needing root or user attributes skip without them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/inotify.h>
#include <sys/xattr.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "CaptureTestSupport.hpp"
#include "OracleSupport.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/CaptureExport.hpp"
#include "Vantler/CaptureFiles/CaptureFileLoader.hpp"

using namespace vantler;
using namespace capturetest;

namespace {

// Root of the capture fixtures read by the round-trip tests.
const std::filesystem::path fixtures = std::filesystem::path(NETLOOM_FIXTURES_DIR) / "capturefiles";

// Builds a synthetic record whose identifier, packet number, timestamp offset and fill byte all
// derive from id; for example record(2) is 60 bytes of 0x02 stamped 1700000002 seconds with link
// type 1. The fill byte keeps only the low 8 bits of id.
NativePacketRecord record(std::uint64_t id, std::size_t length = 60, std::int32_t linkType = 1) {
  NativePacketRecord r;
  r.identifier = id;
  r.packetNumber = id;
  r.timestamp = Date{1'700'000'000.0 + static_cast<double>(id)};
  r.rawBytes = SharedBytes(Bytes(length, static_cast<std::uint8_t>(id)));
  r.originalLength = static_cast<std::int64_t>(length);
  r.linkLayerType = linkType;
  r.textStyle = PacketTextStyle::plain();
  return r;
}

// Reads the whole file; a missing or unreadable file yields empty bytes, which tests use when
// comparing before and after.
Bytes fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// First call asks only for the size, second reads the value; nullopt means the attribute is absent
// or the file system refuses user attributes, and tests treat both the same.
std::optional<Bytes> attribute(const std::filesystem::path& path, const char* name) {
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return std::nullopt;
  Bytes value(static_cast<std::size_t>(size));
  ::getxattr(path.c_str(), name, value.data(), value.size());
  return value;
}

// Sorted names of every entry, hidden ones included, so a leftover temporary file shows up in the
// listing.
std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Shorthand for exportCaptureFile with no style, comment or secret overrides unless given.
std::expected<void, NativeBridgeError> exportTo(const std::filesystem::path& path, CaptureFileFormat format,
                                                const std::vector<NativePacketRecord>& records,
                                                const TextStylesByPacketID& styles = {},
                                                const CommentsByPacketID& comments = {},
                                                const std::vector<NativeDecryptionSecret>& secrets = {}) {
  return exportCaptureFile(records, FileURL{path}, format, styles, comments, secrets);
}

// Captured lengths as libpcap reads them.
std::vector<std::uint32_t> libpcapLengths(const std::filesystem::path& path) {
  // Reads every packet's caplen through libpcap; pcap_next_ex returns 1 per packet and
  // PCAP_ERROR_BREAK at a clean end of file, so any other final status means the file broke off
  // mid-read.
  char error[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(path.c_str(), error);
  EXPECT_TRUE(handle) << error;
  std::vector<std::uint32_t> lengths;
  if (!handle) return lengths;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  int status = 0;
  while ((status = pcap_next_ex(handle, &header, &data)) == 1) lengths.push_back(header->caplen);
  EXPECT_EQ(status, PCAP_ERROR_BREAK) << pcap_geterr(handle);
  pcap_close(handle);
  return lengths;
}

TEST(CaptureExport, WritesThroughAPrivateTemporaryFile) {
  TemporaryFolder folder;
  const auto target = folder / "trace.pcap";
  netloom::platform::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), folder.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, {record(1), record(2), record(3)}));
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"trace.pcap"});
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // A newly made export is readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Events are a header plus len bytes of padded name each, so the loop steps by both; the buffer
  // is aligned for the header cast.
  alignas(inotify_event) char events[4096];
  const ssize_t n = ::read(watch.get(), events, sizeof events);
  ASSERT_GT(n, 0);
  std::vector<std::string> names;
  for (ssize_t at = 0; at < n;) {
    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
    names.emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], names[1]);
  // Temporary name: a dot, the target's name, an uppercase UUID and .tmp, so it stays hidden and
  // unique per export.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\.trace\.pcap\.[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.tmp)")))
      << names[0];
  const auto loaded = loadCaptureFile(FileURL{target});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.size(), 3u);

  // Over an existing file: replaced whole.
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcapng, {record(4)}));
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"trace.pcap"});
  // The second export used pcapng, so the format read back proves the old pcap content was
  // replaced rather than appended to.
  EXPECT_EQ(loadCaptureFile(FileURL{target})->format, CaptureFileFormat::pcapng);
}

// A negative timestamp makes the pcap writer refuse packet 2; the failure is reported as
// writeFailed and the empty folder shows the temporary file was removed and no target made.
TEST(CaptureExport, WriterRefusalRemovesTheTemporaryFile) {
  TemporaryFolder folder;
  auto bad = record(2);
  bad.timestamp = Date{-5};
  const auto result = exportTo(folder / "trace.pcap", CaptureFileFormat::pcap, {record(1), bad});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localizedDescription, "Packet 2 has a timestamp that PCAP cannot represent.");
  EXPECT_TRUE(isNativeBridgeError(result.error(), NativeBridgeErrorKind::writeFailed));
  EXPECT_TRUE(folderEntries(folder.path()).empty());
}

// A missing parent folder fails at creating the temporary file; a directory, and a link naming
// one, fail with a message naming only the path's last component, and the directory stays empty.
TEST(CaptureExport, MissingFolderAndNonRegularDestinations) {
  TemporaryFolder folder;
  const auto missing = exportTo(folder / "no" / "trace.pcap", CaptureFileFormat::pcap, {record(1)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().localizedDescription, "Netloom could not create a temporary export file.");

  std::filesystem::create_directory(folder / "dir.pcap");
  const auto directory = exportTo(folder / "dir.pcap", CaptureFileFormat::pcap, {record(1)});
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().localizedDescription, "Netloom could not write dir.pcap.");

  std::filesystem::create_symlink(folder / "dir.pcap", folder / "link-to-dir.pcap");
  const auto linkedDirectory = exportTo(folder / "link-to-dir.pcap", CaptureFileFormat::pcap, {record(1)});
  ASSERT_FALSE(linkedDirectory);
  EXPECT_EQ(linkedDirectory.error().localizedDescription, "Netloom could not write link-to-dir.pcap.");
  EXPECT_TRUE(std::filesystem::is_empty(folder / "dir.pcap"));
  EXPECT_EQ(folderEntries(folder.path()), (std::vector<std::string>{"dir.pcap", "link-to-dir.pcap"}));
}

// Saving to a link updates the capture it names: the link stays, its target is replaced in the
// target's own folder.
TEST(CaptureExport, ALinkedDestinationReplacesItsTarget) {
  // Link targets are relative, so each is resolved against the link's own folder; newest.pcapng is
  // a chain of two links and planned.pcap names a file that does not exist yet.
  TemporaryFolder folder;
  std::filesystem::create_directory(folder / "captures");
  std::filesystem::create_directory(folder / "shortcuts");
  {
    std::ofstream(folder / "captures" / "monday.pcapng", std::ios::binary).write("\1\2\3", 3);
  }
  std::filesystem::create_symlink("../captures/monday.pcapng", folder / "shortcuts" / "latest.pcapng");
  std::filesystem::create_symlink("latest.pcapng", folder / "shortcuts" / "newest.pcapng");
  std::filesystem::create_symlink("../captures/tuesday.pcap", folder / "shortcuts" / "planned.pcap");

  struct Case {
    const char* link;
    const char* target;
    CaptureFileFormat format;
    std::size_t records;
  };
  // Each case writes a different record count, so loading the target proves that this export, not
  // an earlier one, replaced it.
  const Case cases[] = {
      {"latest.pcapng", "monday.pcapng", CaptureFileFormat::pcapng, 2},
      {"newest.pcapng", "monday.pcapng", CaptureFileFormat::pcapng, 3},
      {"planned.pcap", "tuesday.pcap", CaptureFileFormat::pcap, 1},  // a dangling link: its target is made
  };
  for (const auto& c : cases) {
    std::vector<NativePacketRecord> records;
    for (std::size_t i = 1; i <= c.records; ++i) records.push_back(record(i));
    const auto link = folder / "shortcuts" / c.link;
    ASSERT_TRUE(exportTo(link, c.format, records)) << c.link;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.link;
    const auto loaded = loadCaptureFile(FileURL{folder / "captures" / c.target});
    ASSERT_TRUE(loaded) << c.link;
    EXPECT_EQ(loaded->format, c.format) << c.link;
    EXPECT_EQ(loaded->records.size(), c.records) << c.link;
  }
  // Only the targets changed: both links and the chain stay in place and no temporary file remains
  // in either folder.
  EXPECT_EQ(folderEntries(folder / "captures"), (std::vector<std::string>{"monday.pcapng", "tuesday.pcap"}));
  EXPECT_EQ(folderEntries(folder / "shortcuts"),
            (std::vector<std::string>{"latest.pcapng", "newest.pcapng", "planned.pcap"}));
}

// A link another user planted in a shared, sticky folder leads no export elsewhere: the export
// fails as any write does and the file it names stays as it was. The caller's own link works.
TEST(CaptureExport, LinksPlantedInASharedFolderAreNotFollowed) {
  // Root is needed because lchown to another user is what makes a link foreign.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  TemporaryFolder folder;
  const auto shared = folder / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(folder / "victim");
  // Mode 01777 makes the folder world-writable and sticky, the case in which a link's owner
  // decides whether it is followed.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto victim = folder / "victim" / "config.txt";
  std::ofstream(victim) << "setting=1\n";
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const auto plant = [&](const char* name, const std::filesystem::path& target, uid_t owner) {
    std::filesystem::create_symlink(target, shared / name);
    ASSERT_EQ(::lchown((shared / name).c_str(), owner, owner), 0);
  };
  // Links owned by uid 65534 differ from the caller; the one owned by uid 0 belongs to the caller
  // running as root.
  plant("capture.pcapng", victim, 65534);
  plant("new.pcap", folder / "victim" / "made.pcap", 65534);
  plant("mine.pcapng", folder / "mine.pcapng", 0);

  // Both the link naming an existing file and the dangling one must be refused with the ordinary
  // write failure message.
  for (const char* name : {"capture.pcapng", "new.pcap"}) {
    const auto refused = exportTo(shared / name, CaptureFileFormat::pcapng, {record(1)});
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().localizedDescription,
              std::string("Netloom could not write ") + name + ".");
  }
  // Target content, mode and folder are unchanged and nothing new was made beside it, so neither
  // link was followed.
  EXPECT_EQ(fileBytes(victim), (Bytes{'s', 'e', 't', 't', 'i', 'n', 'g', '=', '1', '\n'}));
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_EQ(folderEntries(folder / "victim"), std::vector<std::string>{"config.txt"});
  EXPECT_EQ(folderEntries(shared),
            (std::vector<std::string>{"capture.pcapng", "mine.pcapng", "new.pcap"}));

  // The caller's own link in the same sticky folder is followed and its target written.
  ASSERT_TRUE(exportTo(shared / "mine.pcapng", CaptureFileFormat::pcapng, {record(1)}));
  EXPECT_EQ(loadCaptureFile(FileURL{folder / "mine.pcapng"})->records.size(), 1u);
}

// Replacing a file keeps its permission bits, its owner (as root) and its user attributes, as the
// platform's replace-item does; the two a pcap export writes itself follow the records.
TEST(CaptureExport, AReplacedFileKeepsItsModeOwnerAndAttributes) {
  // kStyles is the attribute a pcap export writes for styles; kOther is an unrelated user
  // attribute that must survive replacement.
  constexpr const char* kStyles = "user.com.quillnet.Netloom.packet-text-styles";
  constexpr const char* kOther = "user.example.reviewed";
  const bool root = ::geteuid() == 0;
  struct Case {
    CaptureFileFormat format;
    mode_t mode;
  };
  for (const Case c : {Case{CaptureFileFormat::pcapng, 0644}, Case{CaptureFileFormat::pcapng, 0640},
                       Case{CaptureFileFormat::pcap, 0644}, Case{CaptureFileFormat::pcap, 0640}}) {
    // The mode prints in decimal, so 0644 shows as 420 and 0640 as 416.
    SCOPED_TRACE(std::to_string(c.mode) +
                 (c.format == CaptureFileFormat::pcap ? " pcap" : " pcapng"));
    TemporaryFolder folder;
    const auto target = folder / "trace";
    // Reached through a link: the file it names keeps its metadata.
    std::filesystem::create_symlink("trace", folder / "latest");
    // A first pcap export with a style for packet 1 leaves a styles attribute on the file before
    // it is replaced.
    ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, {record(1)},
                         {{1, {PacketHighlightColor::red, false}}}));
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    // attributes is false where the file system refuses user attributes, and the attribute checks
    // below are then skipped.
    const bool attributes = ::setxattr(target.c_str(), kOther, "yes", 3, 0) == 0;

    ASSERT_TRUE(exportTo(folder / "latest", c.format, {record(1), record(2)}));
    struct stat info {};
    // lstat on target checks that the file the link names stays a regular file rather than being
    // replaced by a link.
    ASSERT_EQ(::lstat(target.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    if (root) {
      EXPECT_EQ(info.st_uid, 65534u);
      EXPECT_EQ(info.st_gid, 65534u);
    }
    if (attributes) {
      EXPECT_EQ(attribute(target, kOther), (Bytes{'y', 'e', 's'}));
      // pcapng neither writes nor removes the styles; a pcap export without styles removes them.
      EXPECT_EQ(attribute(target, kStyles).has_value(), c.format == CaptureFileFormat::pcapng);
    }
    EXPECT_EQ(loadCaptureFile(FileURL{target})->records.size(), 2u);
  }
}

TEST(CaptureExport, PcapAttributesFollowTheRecords) {
  TemporaryFolder folder;
  const auto target = folder / "trace.pcap";
  std::vector<NativePacketRecord> records = {record(7), record(8), record(9)};
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, records, {{8, {PacketHighlightColor::red, true}}},
                       {{7, "hi"}}));
  const auto styles = attribute(target, "user.com.quillnet.Netloom.packet-text-styles");
  if (!styles) GTEST_SKIP() << "this file system has no user attributes";
  EXPECT_EQ(*styles, concat({ByteWriter(true).text("NLOMSTY1").u64(3).u64(1).u8(0x81).bytes()}));
  EXPECT_EQ(attribute(target, "user.com.quillnet.Netloom.packet-comments"),
            ByteWriter(true).text("NLOMCMT1").u64(3).u64(0).u32(2).text("hi").bytes());
  const auto loaded = loadCaptureFile(FileURL{target});
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records[0].packetComment, "hi");
  EXPECT_EQ(loaded->records[1].textStyle, (PacketTextStyle{PacketHighlightColor::red, true}));
  EXPECT_TRUE(loaded->records[2].textStyle.isPlain());

  // Only styles: no comment attribute. Then plain and uncommented: neither.
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, records, {{9, {std::nullopt, true}}}));
  EXPECT_TRUE(attribute(target, "user.com.quillnet.Netloom.packet-text-styles"));
  EXPECT_FALSE(attribute(target, "user.com.quillnet.Netloom.packet-comments"));
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, records));
  EXPECT_FALSE(attribute(target, "user.com.quillnet.Netloom.packet-text-styles"));
  EXPECT_FALSE(attribute(target, "user.com.quillnet.Netloom.packet-comments"));

  // pcapng: attributes already there stay, styles travel in the comments.
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, records, {{7, {PacketHighlightColor::blue, false}}}));
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcapng, records, {{8, {PacketHighlightColor::green, false}}}));
  EXPECT_TRUE(attribute(target, "user.com.quillnet.Netloom.packet-text-styles"));
  const auto reloaded = loadCaptureFile(FileURL{target});
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->records[0].textStyle.isPlain());
  EXPECT_EQ(reloaded->records[1].textStyle, (PacketTextStyle{PacketHighlightColor::green, false}));
}

// exportRecord applies overrides keyed by packet identifier: with no entry the record keeps its
// own comment and style, an entry replaces them even when it is empty or plain, entries for other
// identifiers are ignored, and remote capture metadata is dropped.
TEST(CaptureExport, OverridesAndRemoteMetadata) {
  auto r = record(5);
  r.packetComment = "own";
  r.textStyle = {PacketHighlightColor::red, false};
  r.remoteCapture = std::make_shared<const NativeRemoteCaptureMetadata>(NativeRemoteCaptureMetadata{});
  const auto kept = exportRecord(r, {}, {});
  EXPECT_EQ(kept.packetComment, "own");
  EXPECT_EQ(kept.textStyle, r.textStyle);
  EXPECT_FALSE(kept.remoteCapture);
  const auto replaced = exportRecord(r, {{5, PacketTextStyle::plain()}}, {{5, ""}});
  EXPECT_EQ(replaced.packetComment, "");
  EXPECT_TRUE(replaced.textStyle.isPlain());
  EXPECT_EQ(exportRecord(r, {{6, PacketTextStyle::plain()}}, {{6, "x"}}).packetComment, "own");
}

// Compares field by field; pcapng timestamp fields are compared only when the source had them, and
// interface ID and section number only when sameInterfaces is true.
void expectSameRecords(const NativeCaptureFile& a, const NativeCaptureFile& b, bool sameInterfaces) {
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const auto& x = a.records[i];
    const auto& y = b.records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(x.identifier, y.identifier);
    EXPECT_EQ(x.timestamp, y.timestamp);
    EXPECT_EQ(x.rawBytes.toVector(), y.rawBytes.toVector());
    EXPECT_EQ(x.originalLength, y.originalLength);
    EXPECT_EQ(x.linkLayerType, y.linkLayerType);
    EXPECT_EQ(x.packetComment, y.packetComment);
    EXPECT_EQ(x.textStyle, y.textStyle);
    EXPECT_EQ(x.interfaceName, y.interfaceName);
    EXPECT_EQ(x.interfaceDescription, y.interfaceDescription);
    // Simple packets have no timestamp of their own; written, they get one.
    if (x.pcapNGTimestampRawValue) {
      EXPECT_EQ(x.pcapNGTimestampRawValue, y.pcapNGTimestampRawValue);
      EXPECT_EQ(x.pcapNGTimestampResolution, y.pcapNGTimestampResolution);
      EXPECT_EQ(x.pcapNGTimestampOffsetSeconds, y.pcapNGTimestampOffsetSeconds);
    }
    if (sameInterfaces) {
      EXPECT_EQ(x.interfaceID, y.interfaceID);
      EXPECT_EQ(x.sectionNumber, y.sectionNumber);
    }
  }
  EXPECT_EQ(a.decryptionSecrets, b.decryptionSecrets);
}

// Each fixture is loaded, exported with overrides, loaded again and compared with the overrides
// applied; two-sections.pcapng is exempt from the interface and section checks.
TEST(CaptureExport, RoundTripsInBothFormats) {
  TemporaryFolder folder;
  struct Case {
    const char* fixture;
    CaptureFileFormat format;
    bool sameInterfaces;
  };
  const Case cases[] = {
      {"loopback.pcapng", CaptureFileFormat::pcapng, true},
      {"secrets.pcapng", CaptureFileFormat::pcapng, true},
      {"comments.pcapng", CaptureFileFormat::pcapng, true},
      {"two-sections.pcapng", CaptureFileFormat::pcapng, false},
      {"merged.pcapng", CaptureFileFormat::pcapng, true},
      {"loopback-usec-be.pcap", CaptureFileFormat::pcap, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto first = loadCaptureFile(FileURL{fixtures / c.fixture});
    ASSERT_TRUE(first);
    // Give some packets styles and comments to carry.
    TextStylesByPacketID styles = {{1, {PacketHighlightColor::purple, true}}, {3, {std::nullopt, true}}};
    // Comment text that looks like a style tag, or like an escaped one, must come back verbatim
    // alongside the real styles.
    CommentsByPacketID comments = {{2, "note\n[Netloom:text-style:v2:red:0]"}, {3, "\\[Netloom:text-style:v2:"}};
    const auto target = folder / (std::string("copy-") + c.fixture);
    ASSERT_TRUE(exportCaptureFile(first->records, FileURL{target}, c.format, styles, comments, first->decryptionSecrets));
    const auto second = loadCaptureFile(FileURL{target});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->skippedPacketCount, 0);
    std::vector<NativePacketRecord> expected;
    // Expected records go through exportRecord, so overrides and the dropped remote metadata are
    // applied exactly as the export did.
    for (const auto& r : first->records) expected.push_back(exportRecord(r, styles, comments));
    NativeCaptureFile wanted = *first;
    wanted.records = expected;
    expectSameRecords(wanted, *second, c.sameInterfaces);
    // And once more: the second load exported again gives the same file.
    const auto again = folder / (std::string("again-") + c.fixture);
    ASSERT_TRUE(exportCaptureFile(second->records, FileURL{again}, c.format, {}, {}, second->decryptionSecrets));
    // Exporting the reloaded records again must give identical bytes, so a second round trip
    // changes nothing.
    EXPECT_EQ(fileBytes(target), fileBytes(again));
  }
}

// Records of 70000 and 65536 bytes go past 65535, so any reader that capped lengths would show up
// in the lengths read back.
TEST(CaptureExport, LibpcapAndTsharkReadFullLengths) {
  TemporaryFolder folder;
  std::vector<NativePacketRecord> records = {record(1, 70000), record(2, 60), record(3, 65536)};
  records[1].packetComment = "a comment";
  for (const auto format : {CaptureFileFormat::pcap, CaptureFileFormat::pcapng}) {
    const auto target = folder / (format == CaptureFileFormat::pcap ? "big.pcap" : "big.pcapng");
    ASSERT_TRUE(exportTo(target, format, records, {{3, {PacketHighlightColor::yellow, false}}}));
    EXPECT_EQ(libpcapLengths(target), (std::vector<std::uint32_t>{70000, 60, 65536}));
    if (!tsharkAvailable()) continue;
    const auto frames = tsharkFrames(target);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].capturedLength, "70000");
    EXPECT_EQ(frames[0].timeEpoch, "1700000001.000000000");
    EXPECT_EQ(frames[2].capturedLength, "65536");
    if (format == CaptureFileFormat::pcapng) {
      EXPECT_EQ(frames[1].comment, "a comment");
      // In pcapng a style travels as a tagged packet comment, shown here for packet 3's yellow
      // style.
      EXPECT_EQ(frames[2].comment, "[Netloom:text-style:v2:yellow:0]");
    }
    // capinfos prints tab-separated fields; field 1 is the packet count and field 2 the data size,
    // 70000 + 60 + 65536 = 135596 bytes.
    const auto info = splitOn(commandOutput("capinfos -T -r -M -c -d '" + target.string() + "'"), '\t');
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[1], "3");
    EXPECT_EQ(info[2].substr(0, info[2].find('\n')), std::to_string(70000 + 60 + 65536));
  }
}

// Link types 105 and 1 in one pcap export are refused; the earlier file stays byte for byte and no
// temporary file remains.
TEST(CaptureExport, MixedLinkTypesWriteNothing) {
  TemporaryFolder folder;
  const auto target = folder / "trace.pcap";
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, {record(1)}));
  const auto before = fileBytes(target);
  const auto result = exportTo(target, CaptureFileFormat::pcap, {record(1, 60, 105), record(2, 60, 1)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localizedDescription,
            "PCAP export cannot represent packets from interfaces with different link-layer types. Use PCAPNG instead.");
  EXPECT_EQ(fileBytes(target), before);
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"trace.pcap"});
}

// Two 3000-byte packets cannot fit under a 4096-byte file size limit; SIGXFSZ is ignored so the
// oversized write fails with an error instead of ending the process.
TEST(CaptureExport, FileSizeLimitLeavesTheDestination) {
  TemporaryFolder folder;
  const auto target = folder / "trace.pcapng";
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcapng, {record(1)}));
  const auto before = fileBytes(target);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = exportTo(target, CaptureFileFormat::pcapng, {record(1, 3000), record(2, 3000)});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Limit and handler are restored before any assertion, so a failed assertion cannot leave them
  // set for later tests.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().localizedDescription, "Netloom could not write trace.pcapng.");
  EXPECT_TRUE(isNativeBridgeError(result.error(), NativeBridgeErrorKind::writeFailed));
  EXPECT_EQ(fileBytes(target), before);
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"trace.pcapng"});
}

// Exports into a folder that cannot be written, in a child process: as root only a read-only
// mount stops writes, and that needs a mount namespace of its own.
TEST(CaptureExport, ReadOnlyFolderLeavesTheDestination) {
  TemporaryFolder folder;
  const auto target = folder / "trace.pcap";
  ASSERT_TRUE(exportTo(target, CaptureFileFormat::pcap, {record(1)}));
  const auto before = fileBytes(target);
  // The child runs the export and reports through its exit code: 77 means the read-only folder
  // could not be set up, and 1 to 4 name the check that failed; _exit skips the test framework's
  // exit handlers in the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0) {
      const char* dir = folder.path().c_str();
      // As root the child gets its own mount namespace, marks all mounts private so nothing
      // spreads outward, binds the folder onto itself and remounts that bind read-only.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(77);
      }
    } else if (::chmod(folder.path().c_str(), 0500) != 0) {
      ::_exit(77);
    }
    const auto result = exportTo(target, CaptureFileFormat::pcap, {record(1, 500), record(2)});
    if (result) ::_exit(1);
    if (result.error().localizedDescription != "Netloom could not create a temporary export file.") ::_exit(2);
    if (fileBytes(target) != before) ::_exit(3);
    if (folderEntries(folder.path()) != std::vector<std::string>{"trace.pcap"}) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a read-only folder here (needs a mount namespace)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent checks again after the child ends, since the file and folder are shared with it.
  EXPECT_EQ(fileBytes(target), before);
  EXPECT_EQ(folderEntries(folder.path()), std::vector<std::string>{"trace.pcap"});
}

}  // namespace
