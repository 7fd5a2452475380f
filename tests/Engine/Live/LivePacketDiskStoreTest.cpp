// The live packet store: offsets, identifiers, stream chains, snapshots, and a full file system.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Vantler/Engine/Live/NativeLivePacketDiskStore.hpp"
#include "Vantler/Model/Support/UUID.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"
#include "tests/Engine/PrivateMountSupport.hpp"

using namespace vantler;
using netloom::test::countingBytes;
using netloom::test::expectSameRecord;
using netloom::test::liveRecord;
using netloom::test::storedEntry;

namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in the buffer in place, so the path is read back from that same
// string; the directory and anything left in it are removed on destruction, with errors ignored.
struct TemporaryDirectory {
  fs::path path;
  TemporaryDirectory() {
    std::string pattern = (fs::temp_directory_path() / "netloom-store-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& item : fs::directory_iterator(path)) result.push_back(item.path().filename());
    return result;
  }
  // Whether this process holds a file of the directory open, with a name or without one.
  bool heldOpen() const {
    // The trailing "/" keeps a sibling directory whose name shares this prefix from matching. On
    // Linux, a descriptor of an unlinked file reads back as its old path followed by " (deleted)",
    // so a nameless file still counts.
    const std::string prefix = fs::canonical(path).string() + "/";
    for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      // Descriptors can close between the listing and the read, such as the one used by the
      // iterator itself, so a failed read skips that descriptor instead of throwing.
      const auto target = fs::read_symlink(descriptor.path(), error);
      if (!error && target.string().starts_with(prefix)) return true;
    }
    return false;
  }
};

// Shorthands for a TCP or UDP stream identifier with the given number.
constexpr FollowStreamID tcp(std::uint32_t n) { return {FollowStreamProtocol::tcp, n}; }
constexpr FollowStreamID udp(std::uint32_t n) { return {FollowStreamProtocol::udp, n}; }

std::vector<std::uint64_t> identifiers(const std::vector<NativePacketRecord>& records) {
  std::vector<std::uint64_t> result;
  for (const auto& record : records) result.push_back(record.identifier);
  return result;
}

// Identifiers of a snapshot's entries, in the order the snapshot holds them.
std::vector<std::uint64_t> identifiers(const NativeLivePacketDiskSnapshot& snapshot) {
  std::vector<std::uint64_t> result;
  for (const auto& item : snapshot.entries()) result.push_back(item.entry.identifier);
  return result;
}

// Newest first, following the chain from the stream's latest packet.
std::vector<std::uint64_t> chainFrom(const NativeLivePacketDiskStore& store, std::uint64_t latest) {
  std::vector<std::uint64_t> result;
  const auto* entry = storedEntry(store, latest);
  while (entry != nullptr) {
    result.push_back(entry->identifier);
    const auto previous = entry->previousSameStreamEntry();
    // previousSameStreamEntry is used as a position in entries(), not as a packet identifier; the
    // walk ends at the first entry that has none.
    entry = previous ? &store.entries()[static_cast<std::size_t>(*previous)] : nullptr;
  }
  return result;
}

// Each packet gets `size` bytes seeded by its identifier. An ASSERT failure here returns only from
// this helper, so the calling test goes on running.
void appendAll(NativeLivePacketDiskStore& store, std::initializer_list<std::uint64_t> ids,
               std::size_t size = 10) {
  for (const auto id : ids) {
    ASSERT_TRUE(store.append(liveRecord(id, countingBytes(size, static_cast<std::uint8_t>(id)))));
  }
}

TEST(LivePacketDiskStore, CreatesNoFileUntilThePacketsComeAndLeavesNoNameWhileOpen) {
  TemporaryDirectory directory;
  NativeLivePacketDiskStore store(directory.path);
  // The backing file's path is fixed when the store is made, inside the given directory, before
  // any packet exists.
  EXPECT_EQ(store.backingFileURL().parent_path(), directory.path);
  const auto name = store.backingFileURL().filename().string();
  EXPECT_TRUE(name.starts_with("NetloomLivePacketStore-") && name.ends_with(".bin")) << name;
  // 36 is the length of a UUID's text form, and 23 is the length of "NetloomLivePacketStore-".
  // Parsing that part and printing it again checks that the name holds a well-formed UUID in
  // canonical spelling.
  EXPECT_EQ(name.size(), std::string("NetloomLivePacketStore-.bin").size() + 36);
  EXPECT_EQ(name, "NetloomLivePacketStore-" + UUID::fromString(name.substr(23, 36))->uuidString() + ".bin");

  store.removeAll();
  EXPECT_FALSE(directory.heldOpen());
  EXPECT_TRUE(directory.names().empty());
  // Asking an empty store for packets (an export) finds none and opens nothing.
  const auto none = store.snapshot({1, 2});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->entries().empty());
  EXPECT_TRUE((*none)->readRecords(1 << 20)->empty());
  EXPECT_FALSE(directory.heldOpen());

  ASSERT_TRUE(store.append(liveRecord(1, countingBytes(60))));
  EXPECT_TRUE(directory.heldOpen());
  // After the first append the file is open, yet no directory entry names it.
  EXPECT_TRUE(directory.names().empty()) << "the backing file keeps no name while in use";
  store.removeAll();
  EXPECT_TRUE(directory.names().empty());
}

TEST(LivePacketDiskStore, OffsetsFollowTheBytesAndRecordsComeBackWhole) {
  TemporaryDirectory directory;
  // Sets nearly every optional field, so that a round trip through the store shows which ones
  // survive.
  auto full = liveRecord(2, countingBytes(1514, 7), "eth1");
  full.interfaceIdentifier = "recorded";
  full.packetComment = "a comment";
  full.interfaceID = 3;
  full.sectionNumber = 2;
  full.pcapNGTimestampResolution = 9;
  full.pcapNGTimestampOffsetSeconds = -5;
  full.pcapNGTimestampRawValue = 1'700'000'000'123'456'789ULL;
  full.textStyle = PacketTextStyle{PacketHighlightColor::red, true};
  full.interfaceDescription = "iOS device en0";
  full.packetFlags = 2;
  full.isClassicPCAP = true;
  full.remoteCapture = NativeRemoteCaptureMetadata::fromProcessHeader(42, "curl", 0x2);

  const std::vector<NativePacketRecord> packets = {liveRecord(1, countingBytes(60)), full, liveRecord(3, {}),
                                                   liveRecord(4, countingBytes(5))};
  // One packet at a time, and all of them in one call.
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "together" : "one by one");
    NativeLivePacketDiskStore store(directory.path);
    if (together) {
      // appendAll reports how many packets went in and, separately, any failure that stopped it.
      const auto appended = store.appendAll(packets);
      ASSERT_EQ(appended.count, packets.size());
      ASSERT_FALSE(appended.failure);
    } else {
      for (const auto& packet : packets) ASSERT_TRUE(store.append(packet));
    }

    struct Row {
      std::uint64_t id;
      std::uint64_t offset;
      std::int32_t length;
    };
    // Offsets add up the captured lengths: packet 2 starts at 60, and packet 3 at 60 + 1514 =
    // 1574. The empty packet 3 adds nothing, so packet 4 also starts at 1574, and the file ends at
    // 1574 + 5 = 1579.
    for (const auto& row : {Row{1, 0, 60}, Row{2, 60, 1514}, Row{3, 1574, 0}, Row{4, 1574, 5}}) {
      const auto* entry = storedEntry(store, row.id);
      ASSERT_NE(entry, nullptr) << row.id;
      EXPECT_EQ(entry->offset, row.offset) << row.id;
      EXPECT_EQ(entry->capturedLength, row.length) << row.id;
    }
    EXPECT_EQ(store.backingFileSize(), 1579u);

    auto expected = full;
    // The text style is not kept by the store, so a read comes back plain.
    expected.textStyle = PacketTextStyle::plain();
    auto read = store.record(2);
    ASSERT_TRUE(read) << read.error().localizedDescription;
    expectSameRecord(*read, expected);
    auto empty = store.record(3);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->rawBytes.empty());

    auto all = store.records();
    ASSERT_TRUE(all);
    EXPECT_EQ(identifiers(*all), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    expectSameRecord((*all)[0], liveRecord(1, countingBytes(60)));
  }
}

// Packets are read a batch of bytes ahead; what was read ahead must never stand in for bytes
// stored later, or for those of the file before a clear.
TEST(LivePacketDiskStore, ReadingAheadServesOnlyTheBytesStoredNow) {
  TemporaryDirectory directory;
  NativeLivePacketDiskStore store(directory.path);
  struct Step {
    bool clearFirst;
    std::uint64_t id;
    std::size_t size;
    std::uint8_t first;
  };
  std::map<std::uint64_t, std::vector<std::uint8_t>> stored;
  // Step 3 is far larger than the others. After the clear, identifiers 1 and 2 return with new
  // first bytes 9 and 10, so any bytes served from before the clear would show up as a mismatch.
  for (const auto& step : {Step{false, 1, 100, 1}, Step{false, 2, 100, 2}, Step{false, 3, 40'000, 3},
                           Step{false, 4, 100, 4}, Step{true, 1, 100, 9}, Step{false, 2, 100, 10}}) {
    SCOPED_TRACE("packet " + std::to_string(step.id) + (step.clearFirst ? " after a clear" : ""));
    if (step.clearFirst) {
      store.removeAll();
      stored.clear();
    }
    stored[step.id] = countingBytes(step.size, step.first);
    ASSERT_TRUE(store.append(liveRecord(step.id, stored[step.id])));
    // Every packet stored so far, the newest last, then the oldest again.
    for (const auto id : {std::uint64_t{1}, step.id, std::uint64_t{1}}) {
      const auto read = store.record(id);
      ASSERT_TRUE(read) << read.error().localizedDescription;
      EXPECT_EQ(read->rawBytes.toVector(), stored[id]) << id;
    }
  }
}

TEST(LivePacketDiskStore, RareFieldsComeBackWholeFromTheStoreAndItsSnapshots) {
  struct Case {
    const char* name;
    std::uint64_t packetNumber;
    std::int64_t originalLength;
    std::optional<std::uint64_t> rawTimestamp;
  };
  // The cases cover: a packet number other than the identifier; original lengths that are
  // negative, just past 32 bits, and exactly the 32-bit maximum; and a raw timestamp. A plain case
  // follows an unusual one, so that a field left over from the previous record would be caught.
  const std::vector<Case> cases = {
      {"plain", 1, 60, std::nullopt},
      {"own packet number", 77, 60, std::nullopt},
      {"plain after a rare one", 3, 65535, std::nullopt},
      {"negative original length", 4, -1, std::nullopt},
      {"original length beyond 32 bits", 5, 0x1'0000'0010LL, std::nullopt},
      {"largest 32-bit original length", 6, 0xFFFF'FFFFLL, std::nullopt},
      {"raw pcapng timestamp", 7, 60, 1'700'000'000'123'456'789ULL},
      {"all at once", 8000, -5, 0},
  };
  NativeLivePacketDiskStore store;
  std::vector<NativePacketRecord> appended;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto record = liveRecord(i + 1, countingBytes(20 + i, static_cast<std::uint8_t>(i)));
    record.packetNumber = cases[i].packetNumber;
    record.originalLength = cases[i].originalLength;
    record.pcapNGTimestampRawValue = cases[i].rawTimestamp;
    appended.push_back(record);
    // All eight packets join stream udp(3), so the snapshot of packet 1 below covers every case in
    // append order.
    ASSERT_TRUE(store.append(record, udp(3)));
  }
  auto all = store.records();
  auto snapshot = store.streamSnapshot(1, 100);
  ASSERT_TRUE(all && snapshot);
  // 1 << 20 is a 1,048,576-byte budget, well above the few hundred bytes stored.
  auto fromSnapshot = (*snapshot)->readRecords(1 << 20);
  ASSERT_TRUE(fromSnapshot);
  ASSERT_EQ(all->size(), cases.size());
  ASSERT_EQ(fromSnapshot->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto one = store.record(i + 1);
    ASSERT_TRUE(one);
    expectSameRecord(*one, appended[i]);
    expectSameRecord((*all)[i], appended[i]);
    expectSameRecord((*fromSnapshot)[i], appended[i]);
  }

  // A store started over keeps nothing of the rare fields it had.
  store.removeAll();
  ASSERT_TRUE(store.append(liveRecord(2, countingBytes(4))));
  auto fresh = store.record(2);
  ASSERT_TRUE(fresh);
  // The new packet 2 must not inherit the packet number or lengths of the old packet 2.
  expectSameRecord(*fresh, liveRecord(2, countingBytes(4)));
}

TEST(LivePacketDiskStore, IdentifiersMapToTheirLatestEntry) {
  struct Case {
    const char* name;
    // One byte per packet, equal to its append position, which shows which entry a lookup found.
    std::vector<std::uint64_t> appended;  // each with a distinct first byte: its position
    std::vector<std::pair<std::uint64_t, std::uint8_t>> lookups;  // identifier, position
  };
  // A repeated identifier makes record() return its latest entry, while records() still lists
  // every append in file order, duplicates included: {1, 2, 1} reads back as {1, 2, 1}.
  const std::vector<Case> cases = {
      {"counting", {1, 2, 3}, {{1, 0}, {2, 1}, {3, 2}}},
      {"repeated", {1, 2, 1}, {{1, 2}, {2, 1}}},
      {"out of order", {5, 1, 2}, {{5, 0}, {1, 1}, {2, 2}}},
      {"out of order, then in place", {2, 7, 9, 4, 2}, {{2, 4}, {4, 3}, {7, 1}, {9, 2}}},
      {"in place, then again later", {1, 2, 3, 2, 5}, {{2, 3}, {5, 4}, {3, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeLivePacketDiskStore store;
    for (std::size_t i = 0; i < c.appended.size(); ++i) {
      ASSERT_TRUE(store.append(liveRecord(c.appended[i], {static_cast<std::uint8_t>(i)})));
    }
    for (const auto& [id, position] : c.lookups) {
      auto record = store.record(id);
      ASSERT_TRUE(record) << id;
      EXPECT_EQ(record->rawBytes[0], position) << id;
    }
    auto all = store.records();
    ASSERT_TRUE(all);
    EXPECT_EQ(identifiers(*all), c.appended);
  }

  NativeLivePacketDiskStore store;
  appendAll(store, {1, 2});
  const auto missing = store.record(9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNativeBridgeError(missing.error(), NativeBridgeErrorKind::notAvailable));
  EXPECT_EQ(missing.error().localizedDescription, "Packet 9 is not available in the live backing store.");
  // Unknown identifiers are skipped, and the rest come back in the order asked for: {2, 9, 1}
  // gives {2, 1}.
  auto some = store.records(std::vector<std::uint64_t>{2, 9, 1});
  ASSERT_TRUE(some);
  EXPECT_EQ(identifiers(*some), (std::vector<std::uint64_t>{2, 1}));
}

TEST(LivePacketDiskStore, StreamsChainInCaptureOrderAndKeepTheirFirstAssignment) {
  NativeLivePacketDiskStore store;
  appendAll(store, {1, 2, 3, 4, 5, 6, 7, 8});
  // 99 is not stored and is ignored. The chain follows capture order whatever the order given, so
  // 7, 3, 5 link as 7 → 5 → 3.
  store.assignStreamIdentifiers({{7, tcp(1)}, {3, tcp(1)}, {99, tcp(1)}, {5, tcp(1)}, {4, udp(1)}});
  EXPECT_EQ(chainFrom(store, 7), (std::vector<std::uint64_t>{7, 5, 3}));
  EXPECT_EQ(chainFrom(store, 4), (std::vector<std::uint64_t>{4}));

  // A packet keeps its first stream: the later udp(1) for 5 changes neither its identifier nor the
  // udp(1) chain.
  store.assignStreamIdentifier(5, udp(1));
  EXPECT_EQ(storedEntry(store, 5)->streamIdentifier(), tcp(1));
  EXPECT_EQ(chainFrom(store, 4), (std::vector<std::uint64_t>{4}));

  // Appending with a stream links the new packet to that stream's latest entry, here 4.
  ASSERT_TRUE(store.append(liveRecord(9, countingBytes(3)), udp(1)));
  EXPECT_EQ(chainFrom(store, 9), (std::vector<std::uint64_t>{9, 4}));

  // Any member of the stream yields the whole stream, oldest first. The captured-through
  // identifier is 9, the last packet stored, even though 9 lies in another stream.
  for (const std::uint64_t selected : {3, 5, 7}) {
    auto snapshot = store.streamSnapshot(selected, 100);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(identifiers(**snapshot), (std::vector<std::uint64_t>{3, 5, 7})) << selected;
    EXPECT_EQ((*snapshot)->capturedThroughPacketID(), 9u);
  }
  // A packet with no stream (2) and an identifier that is not stored (42) fail in the same way.
  for (const std::uint64_t unfollowable : {2, 42}) {
    auto snapshot = store.streamSnapshot(unfollowable, 100);
    ASSERT_FALSE(snapshot);
    EXPECT_TRUE(isNativeBridgeError(snapshot.error(), NativeBridgeErrorKind::unavailable));
    EXPECT_EQ(snapshot.error().localizedDescription, "Select a TCP or UDP packet to follow its stream.");
  }
}

TEST(LivePacketDiskStore, SnapshotLimitsAndCancellation) {
  NativeLivePacketDiskStore store;
  // Streams: tcp(0) is {1}, tcp(1) is {2, 3, 4}, tcp(2) is {5, 6}.
  ASSERT_TRUE(store.append(liveRecord(1, countingBytes(1)), tcp(0)));
  ASSERT_TRUE(store.append(liveRecord(2, countingBytes(2)), tcp(1)));
  ASSERT_TRUE(store.append(liveRecord(3, countingBytes(2)), tcp(1)));
  ASSERT_TRUE(store.append(liveRecord(4, countingBytes(2)), tcp(1)));
  ASSERT_TRUE(store.append(liveRecord(5, countingBytes(2)), tcp(2)));
  ASSERT_TRUE(store.append(liveRecord(6, countingBytes(2)), tcp(2)));

  // A limit of 2 packets rejects the three-packet stream but accepts packet 5's stream of exactly
  // 2, so the limit is inclusive.
  auto tooMany = store.streamSnapshot(2, 2);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(isNativeBridgeError(tooMany.error(), NativeBridgeErrorKind::unavailable));
  EXPECT_EQ(tooMany.error().localizedDescription, "This stream has more than 2 packets.");
  EXPECT_TRUE(store.streamSnapshot(5, 2));

  struct Budget {
    std::uint64_t packet;
    std::int64_t limit;
    std::optional<std::string> failure;
  };
  // Packet 5's stream holds 2 + 2 = 4 bytes: limits 0 and 3 fail and 4 passes. Packet 1's
  // one-packet stream passes even a zero limit. A negative limit fails and is quoted as given.
  for (const auto& c : {Budget{1, 0, std::nullopt}, Budget{5, 0, "The stream snapshot exceeds the 0-byte input limit."},
                        Budget{5, 3, "The stream snapshot exceeds the 3-byte input limit."},
                        Budget{5, 4, std::nullopt}, Budget{2, -7, "The stream snapshot exceeds the -7-byte input limit."}}) {
    auto snapshot = store.streamSnapshot(c.packet, 10);
    ASSERT_TRUE(snapshot);
    auto records = (*snapshot)->readRecords(c.limit);
    EXPECT_EQ(records.has_value(), !c.failure) << c.limit;
    if (c.failure && !records) {
      EXPECT_TRUE(isNativeBridgeError(records.error(), NativeBridgeErrorKind::unavailable));
      EXPECT_EQ(records.error().localizedDescription, *c.failure);
    }
  }

  int asked = 0;
  // The query answers true from its second call on. asked ending at 2 shows that building the
  // snapshot checks it repeatedly and stops as soon as it says cancel.
  StoreCancellationQuery cancelSecond = [&] { return ++asked >= 2; };
  auto cancelled = store.streamSnapshot(4, 10, &cancelSecond);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(isNativeBridgeError(cancelled.error(), NativeBridgeErrorKind::cancelled));
  EXPECT_EQ(cancelled.error().localizedDescription, "Stream following was cancelled.");
  EXPECT_EQ(asked, 2);
  auto snapshot = store.streamSnapshot(4, 10);
  ASSERT_TRUE(snapshot);
  asked = 0;
  // Reading a snapshot consults the query too; asked is reset so the second check cancels again.
  auto cancelledRead = (*snapshot)->readRecords(100, &cancelSecond);
  ASSERT_FALSE(cancelledRead);
  EXPECT_EQ(cancelledRead.error().localizedDescription, "Stream following was cancelled.");
}

// The snapshot keeps the old file readable after removeAll and after the store is destroyed.
TEST(LivePacketDiskStore, SnapshotOutlivesRemoveAllAndTheStore) {
  std::shared_ptr<NativeLivePacketDiskSnapshot> snapshot;
  std::vector<NativePacketRecord> appended;
  {
    NativeLivePacketDiskStore store;
    for (std::uint64_t id = 1; id <= 4; ++id) {
      auto record = liveRecord(id, countingBytes(100 + id, static_cast<std::uint8_t>(id)));
      record.textStyle = PacketTextStyle{PacketHighlightColor::blue, false};
      appended.push_back(record);
      // Even identifiers join tcp(4) and odd ones udp(4). Packet 4's snapshot therefore holds 2
      // and 4, which are appended[1] and appended[3], hence i * 2 + 1 below.
      ASSERT_TRUE(store.append(record, id % 2 == 0 ? tcp(4) : udp(4)));
    }
    auto made = store.streamSnapshot(4, 10);
    ASSERT_TRUE(made);
    snapshot = *made;
    store.removeAll();
    EXPECT_EQ(store.count(), 0u);
    EXPECT_EQ(store.backingFileSize(), 0u);
    EXPECT_FALSE(store.record(2));
    EXPECT_FALSE(store.streamSnapshot(4, 10));
    // The store starts over in a new file while the snapshot reads the old one.
    ASSERT_TRUE(store.append(liveRecord(1, countingBytes(9, 200))));
    auto fresh = store.record(1);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->rawBytes.toVector(), countingBytes(9, 200));
  }
  auto records = snapshot->readRecords(1 << 20);
  ASSERT_TRUE(records) << records.error().localizedDescription;
  ASSERT_EQ(records->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto expected = appended[i * 2 + 1];
    expected.textStyle = PacketTextStyle::plain();
    expectSameRecord((*records)[i], expected);
  }
  // entries()[0] is packet 2, so its bytes must be those appended second.
  auto bytes = snapshot->readBytes(snapshot->entries()[0].entry);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, appended[1].rawBytes.toVector());

  auto damaged = snapshot->entries()[1].entry;
  // An offset a million bytes past the end of the file reads as truncated, and the message names
  // the entry's packet, 4.
  damaged.offset += 1'000'000;
  auto truncated = snapshot->readBytes(damaged);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(isNativeBridgeError(truncated.error(), NativeBridgeErrorKind::notAvailable));
  EXPECT_EQ(truncated.error().localizedDescription, "Packet 4 is truncated in the live backing store.");
}

TEST(LivePacketDiskStore, DamagedEntriesReadAsFailures) {
  NativeLivePacketDiskStore store;
  appendAll(store, {1, 2});
  // readRecord works from a copy of the entry passed in, so damaging the copy leaves the store
  // untouched.
  auto entry = *storedEntry(store, 2);
  entry.capturedLength = -1;
  auto invalid = store.readRecord(entry);
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(isNativeBridgeError(invalid.error(), NativeBridgeErrorKind::notAvailable));
  EXPECT_EQ(invalid.error().localizedDescription, "Packet 2 has an invalid captured length.");
  // Packet 2 is last in the file with 10 bytes, so reading 11 runs past the end.
  entry.capturedLength = 11;
  auto truncated = store.readRecord(entry);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().localizedDescription, "Packet 2 is truncated in the live backing store.");
}

TEST(LivePacketDiskStore, CannotCreateItsFileInAMissingDirectory) {
  TemporaryDirectory directory;
  NativeLivePacketDiskStore store(directory.path / "missing");
  // Two attempts: a failed create leaves no descriptor and no entry, and the next append tries to
  // create the file again instead of keeping the failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto appended = store.append(liveRecord(1, countingBytes(4)));
    ASSERT_FALSE(appended);
    EXPECT_TRUE(isNativeBridgeError(appended.error(), NativeBridgeErrorKind::writeFailed));
    EXPECT_EQ(appended.error().localizedDescription, "The live packet backing store could not be created.");
    EXPECT_FALSE(directory.heldOpen());
    EXPECT_EQ(store.count(), 0u);
  }
  fs::create_directory(directory.path / "missing");
  EXPECT_TRUE(store.append(liveRecord(1, countingBytes(4))));
}

// A 64 KiB tmpfs in a mount namespace of a thread of its own.
TEST(LivePacketDiskStore, AFullFileSystemFailsAppendsCleanly) {
  TemporaryDirectory directory;
  std::vector<std::string> failures;
  // withPrivateTmpfs returns a reason when it cannot mount. The checks record text instead of
  // asserting, and the failures are reported on the test's thread once the callback has returned.
  const auto skipReason = netloom::test::withPrivateTmpfs(directory.path, "size=64k,mode=0700", [&] {
    // One packet at a time, and all of them in one call.
    for (const bool together : {false, true}) {
      const std::string way = together ? " (together)" : " (one by one)";
      const auto check = [&](bool ok, const std::string& what) {
        if (!ok) failures.push_back(what + way);
      };
      NativeLivePacketDiskStore store(directory.path);
      std::vector<NativePacketRecord> packets;
      // 999 packets of 1000 bytes, about 999,000 bytes, are far more than 64 KiB, so some append
      // must fail.
      for (std::uint64_t id = 1; id < 1000; ++id) {
        packets.push_back(liveRecord(id, countingBytes(1000, static_cast<std::uint8_t>(id))));
      }
      std::optional<NativeBridgeError> failure;
      std::uint64_t failed = 0;
      if (together) {
        auto appended = store.appendAll(packets);
        failure = appended.failure;
        // Identifiers start at 1, so the failed packet is the one after those that went in; for
        // example, a count of 60 means packet 61 failed.
        failed = appended.count + 1;
      } else {
        for (const auto& packet : packets) {
          auto appended = store.append(packet);
          if (!appended) {
            failure = appended.error();
            failed = packet.identifier;
            break;
          }
        }
      }
      check(failure.has_value(), "the small file system never filled up");
      if (failure) {
        check(isNativeBridgeError(*failure, NativeBridgeErrorKind::writeFailed), "writeFailed");
        check(failure->localizedDescription ==
                  "The live packet backing store could not write packet " + std::to_string(failed) +
                      ": No space left on device",
              "message: " + failure->localizedDescription);
      }
      // A failure adds no entry and leaves the recorded file size at the whole packets before it.
      check(store.count() == failed - 1, "no entry for the failed packet");
      check(store.backingFileSize() == (failed - 1) * 1000, "size unchanged by the failure");
      check(!store.record(failed).has_value(), "the failed packet is not readable");
      auto records = store.records();
      check(records && records->size() == failed - 1, "earlier packets stay readable");
      if (records && !records->empty()) {
        check(records->back().rawBytes.toVector() ==
                  countingBytes(1000, static_cast<std::uint8_t>(failed - 1)),
              "the last stored packet's bytes");
      }
      // A packet that fits in what the partial write gave back still goes in, and reads back
      // as itself where the failed one had been partly written.
      check(store.append(liveRecord(failed, countingBytes(8))).has_value(), "a small packet after the failure");
      // The small packet takes the failed identifier; this read must return its 8 bytes, not the
      // partial 1000 left by the failed write.
      const auto small = store.record(failed);
      check(small && small->rawBytes.toVector() == countingBytes(8), "the small packet's bytes");
      // Emptying the store frees its space, so a full 1000-byte packet fits again.
      store.removeAll();
      check(store.append(liveRecord(1, countingBytes(1000))).has_value(),
            "space is reclaimed once the store is emptied");
    }
  });
  // The skip is decided only after the callback returns, and failures are reported only when the
  // mount succeeded.
  if (skipReason) GTEST_SKIP() << *skipReason;
  for (const auto& failure : failures) ADD_FAILURE() << failure;
}

}  // namespace
