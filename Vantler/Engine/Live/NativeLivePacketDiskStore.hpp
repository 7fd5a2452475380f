#pragma once

// A live capture's packet bytes on disk: appended back to back into one nameless temporary file,
// with a small entry per packet in memory from which the whole record is rebuilt on demand. It
// also chains the packets of each Wireshark stream, so that following a stream walks only that
// stream, and hands out snapshots of one stream that stay readable without the owner's lock and
// after the store is cleared.
//
// Not thread-safe: the owner calls every store operation under its own lock. A snapshot is
// independent of the store and may be read on any one thread.

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "Vantler/Model/FollowStream.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"
#include "Vantler/Model/NativePacketRecord.hpp"

namespace vantler {

// Asked between packets; true cancels. A null pointer means the caller cannot cancel.
using StoreCancellationQuery = std::move_only_function<bool()>;

// The fields of a record that rarely change from one packet to the next (the interface, its
// link type, per-process metadata), kept once and shared by the entries that have them.
struct NativeLivePacketRecordContext {
  std::int32_t linkLayerType = 0;
  SharedText interfaceIdentifier;
  SharedText interfaceName;
  SharedText packetComment;
  std::uint32_t interfaceID = 0;
  std::uint32_t sectionNumber = 0;
  std::optional<std::uint8_t> pcapNGTimestampResolution;
  std::int64_t pcapNGTimestampOffsetSeconds = 0;
  SharedText interfaceDescription;
  std::optional<std::uint32_t> packetFlags;
  bool isClassicPCAP = false;
  std::shared_ptr<const NativeRemoteCaptureMetadata> remoteCapture;

  static NativeLivePacketRecordContext of(const NativePacketRecord& record);
  bool matches(const NativePacketRecord& record) const;
};

// What few packets have: a packet number other than their identifier, an original length that
// does not fit the entry, a raw pcapng timestamp. Kept beside the entries so that theirs stay small.
struct NativeLivePacketEntryDetail {
  std::uint64_t packetNumber = 0;
  std::int64_t originalLength = 0;
  std::optional<std::uint64_t> pcapNGTimestampRawValue;
};

// One stored packet: everything of its record but the bytes and text style (the rarely changing
// fields through its context, the rare ones through its detail), where its bytes are, and its
// place in its stream's chain. Every stored packet has one, so every byte of it counts.
struct NativeLivePacketDiskEntry {
  static constexpr std::uint32_t kNoEntry = UINT32_MAX;
  static constexpr std::uint32_t kContextLimit = 1U << 30;

  std::uint64_t identifier = 0;
  Date timestamp{};
  std::uint64_t offset = 0;
  std::int32_t capturedLength = 0;
  std::uint32_t originalLength = 0;  // the record's, unless it has a detail
  std::uint32_t streamNumber = 0;    // meaningful with hasStreamIdentifier
  std::uint32_t previousSameStreamEntryIndex = kNoEntry;
  std::uint32_t detailIndex = kNoEntry;
  std::uint32_t contextIndex : 30 = 0;
  std::uint32_t streamIsUDP : 1 = 0;
  std::uint32_t hasStreamIdentifier : 1 = 0;

  std::optional<FollowStreamID> streamIdentifier() const {
    if (!hasStreamIdentifier) return std::nullopt;
    return FollowStreamID{streamIsUDP ? FollowStreamProtocol::udp : FollowStreamProtocol::tcp, streamNumber};
  }
  std::optional<std::int64_t> previousSameStreamEntry() const {
    if (previousSameStreamEntryIndex == kNoEntry) return std::nullopt;
    return previousSameStreamEntryIndex;
  }
};

// One stream's packets as they were when it was made, on a descriptor of its own.
class NativeLivePacketDiskSnapshot {
 public:
  struct Entry {
    NativeLivePacketDiskEntry entry;
    std::shared_ptr<const NativeLivePacketRecordContext> context;
    std::optional<NativeLivePacketEntryDetail> detail;
  };

  NativeLivePacketDiskSnapshot(std::uint64_t capturedThroughPacketID,
                               netloom::platform::UniqueFd fileDescriptor,
                               std::vector<Entry> entries)
      : capturedThroughPacketID_(capturedThroughPacketID),
        fileDescriptor_(std::move(fileDescriptor)),
        entries_(std::move(entries)) {}

  std::uint64_t capturedThroughPacketID() const { return capturedThroughPacketID_; }
  int fileDescriptor() const { return fileDescriptor_.get(); }
  // Oldest first.
  const std::vector<Entry>& entries() const { return entries_; }

  // Every entry's record, oldest first, reading at most `byteLimit` bytes (at least 1).
  std::expected<std::vector<NativePacketRecord>, NativeBridgeError> readRecords(
      std::int64_t byteLimit, StoreCancellationQuery* shouldCancel = nullptr) const;
  // One entry's bytes. Meant for readRecords, which reads each entry straight into its record's
  // own buffer instead.
  std::expected<std::vector<std::uint8_t>, NativeBridgeError> readBytes(
      const NativeLivePacketDiskEntry& entry) const;

 private:
  std::uint64_t capturedThroughPacketID_;
  netloom::platform::UniqueFd fileDescriptor_;
  std::vector<Entry> entries_;
};

class NativeLivePacketDiskStore {
 public:
  // The backing file goes to `directory`, or to the system's temporary directory. Touches no
  // file until the first packet or read needs one.
  explicit NativeLivePacketDiskStore(std::optional<std::filesystem::path> directory = std::nullopt);
  ~NativeLivePacketDiskStore();
  NativeLivePacketDiskStore(const NativeLivePacketDiskStore&) = delete;
  NativeLivePacketDiskStore& operator=(const NativeLivePacketDiskStore&) = delete;

  const std::filesystem::path& backingFileURL() const { return backingFileURL_; }
  std::uint64_t backingFileSize() const { return backingFileSize_; }
  std::size_t count() const { return entries_.size(); }
  const std::deque<NativeLivePacketDiskEntry>& entries() const { return entries_; }
  // The identifier of the last packet appended, nothing when empty.
  std::optional<std::uint64_t> lastIdentifier() const;

  std::expected<void, NativeBridgeError> openIfNeeded();
  // A failed append adds no entry and leaves the file size unchanged. Meant for the capture
  // loops, which store their frames a batch at a time through appendAll.
  std::expected<void, NativeBridgeError> append(const NativePacketRecord& record,
                                                std::optional<FollowStreamID> stream = std::nullopt);
  // Stores the records in order, in as few writes as the system takes; those before a failure
  // are stored as `append` would have, and the failure is the first other record's.
  struct Appended {
    std::size_t count = 0;
    std::optional<NativeBridgeError> failure;
  };
  Appended appendAll(std::span<const NativePacketRecord> records);
  // Capture order within one call, whatever order Wireshark reports; unknown packets skipped.
  void assignStreamIdentifiers(const std::vector<WiresharkStreamIndexEntry>& entries);
  // The first assignment of a packet wins.
  void assignStreamIdentifier(std::uint64_t packetIdentifier, FollowStreamID stream);

  std::expected<NativePacketRecord, NativeBridgeError> readRecord(
      const NativeLivePacketDiskEntry& entry);
  std::expected<NativePacketRecord, NativeBridgeError> record(std::uint64_t identifier);
  // In the order asked, unknown identifiers skipped; every entry in append order without a list.
  // The first failure fails the whole call.
  std::expected<std::vector<NativePacketRecord>, NativeBridgeError> records(
      const std::optional<std::vector<std::uint64_t>>& identifiers = std::nullopt);
  // The whole stream of `identifier`, at most `maximumCandidateCount` packets.
  std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError> streamSnapshot(
      std::uint64_t identifier, std::int64_t maximumCandidateCount,
      StoreCancellationQuery* shouldCancel = nullptr);

  // The entries whose identifiers are asked for, in store order, on a descriptor of their own:
  // read after the owner's lock is let go.
  std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError> snapshot(
      const std::vector<std::uint64_t>& identifiers);

  void removeAll();

 private:
  std::optional<std::size_t> position(std::uint64_t identifier) const;
  std::uint32_t contextIndexFor(const NativePacketRecord& record);
  // The entry of a record whose bytes were just written at the end of the file.
  void addEntry(const NativePacketRecord& record);
  std::optional<NativeLivePacketEntryDetail> detailOf(const NativeLivePacketDiskEntry& entry) const;
  NativeLivePacketDiskSnapshot::Entry snapshotEntry(const NativeLivePacketDiskEntry& entry) const;
  NativePacketRecord rebuild(const NativeLivePacketDiskEntry& entry, SharedBytes bytes) const;
  std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError> makeSnapshot(
      std::uint64_t capturedThrough, std::vector<NativeLivePacketDiskSnapshot::Entry> entries);

  std::filesystem::path directory_;
  std::filesystem::path backingFileURL_;
  // One read-write descriptor of the nameless file: appends and reads are positioned, so no
  // shared file offset needs to be kept in step.
  netloom::platform::UniqueFd file_;
  bool nameNeedsRemoval_ = false;
  std::deque<NativeLivePacketDiskEntry> entries_;
  // Packet identifiers normally count up from 1 with the entries, so an identifier's position
  // is found without a table; only identifiers appended out of that order are listed here.
  std::unordered_map<std::uint64_t, std::size_t> entryIndexByID_;
  std::unordered_map<FollowStreamID, std::size_t> latestEntryIndexByStreamID_;
  std::vector<std::shared_ptr<const NativeLivePacketRecordContext>> contexts_;
  std::vector<NativeLivePacketEntryDetail> details_;
  std::uint64_t backingFileSize_ = 0;
  // Bytes of the file read in one go for the packets that follow: rows are made in store order,
  // and stored bytes never change until everything is removed.
  struct ReadAhead {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  } readAhead_;
};

}  // namespace vantler
