/*
 * Stores live-capture packets by writing their bytes one after another into a single temporary
 * file and keeping a compact in-memory entry for each packet. appendAll gathers up to IOV_MAX
 * records into one pwritev at the current end of the file, then addEntry records each packet's
 * offset, the shared context of its fields and any rare details. Reads find the entry through
 * position, fetch the bytes through a read-ahead buffer and rebuild a full record. Stream
 * assignment links each entry to the previous entry of the same stream, so streamSnapshot walks
 * one chain backwards. Snapshots copy their entries and duplicate the descriptor, so they remain
 * readable whatever the store does next.
 */
#include "Vantler/Engine/Live/NativeLivePacketDiskStore.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "Vantler/Model/Support/UUID.hpp"

namespace vantler {
namespace {

using netloom::platform::UniqueFd;

// Contexts looked at, newest first, before a new one is made: a capture has a handful of
// interfaces, and the packets of one arrive in runs.
constexpr std::size_t kRecentContextsSearched = 16;
// One read for the next few dozen packets of a flood, instead of one each.
constexpr std::size_t kReadAheadBytes = 64 * 1024;

std::string errnoText(int error) { return std::system_category().message(error); }

// Falls back to /tmp when the standard library reports an error finding the temporary directory.
std::filesystem::path temporaryDirectory() {
  std::error_code error;
  auto directory = std::filesystem::temp_directory_path(error);
  return error ? std::filesystem::path("/tmp") : directory;
}

NativeBridgeError truncatedError(std::uint64_t identifier) {
  return makeNativeBridgeError(
      NativeBridgeErrorKind::notAvailable,
      "Packet " + std::to_string(identifier) + " is truncated in the live backing store.");
}

NativeBridgeError cancelledError() {
  return makeNativeBridgeError(NativeBridgeErrorKind::cancelled, "Stream following was cancelled.");
}

// A count below the length asked for, with error 0, means the end of the file was reached.
struct PositionedRead {
  std::size_t count = 0;
  int error = 0;  // set when a read failed rather than reached the end of the file
};

// Retries interrupted reads and keeps going after short ones; a read of 0 or a failure stops the
// loop, and the bytes already read still count. For example, 100 bytes asked for, where pread
// returns 60 and then 0, gives count 60 and error 0.
PositionedRead readAt(int fd, std::uint8_t* buffer, std::size_t length, std::uint64_t offset) {
  PositionedRead result;
  while (result.count < length) {
    const ssize_t n = ::pread(fd, buffer + result.count, length - result.count,
                              static_cast<off_t>(offset + result.count));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result.error = errno;
    if (n <= 0) break;
    result.count += static_cast<std::size_t>(n);
  }
  return result;
}

// Reads `length` bytes at `offset` out of `ahead` when they are in it, refilling it from there for
// a small packet that is not; `storedSize` bounds what may be read ahead.
template <class ReadAhead>
PositionedRead readThrough(int fd, ReadAhead& ahead, std::uint64_t storedSize, std::uint64_t offset,
                           std::uint8_t* buffer, std::size_t length) {
  // Compares differences rather than sums, so a large offset or length cannot overflow. With
  // ahead.offset 1000 and 4096 bytes held, offset 1100 and length 200 is within; offset 5000 is
  // not.
  const auto within = [&] {
    return offset >= ahead.offset && offset - ahead.offset <= ahead.bytes.size() &&
           length <= ahead.bytes.size() - (offset - ahead.offset);
  };
  // Only packets of up to half the read-ahead size refill the buffer, and only from an offset
  // already stored. With storedSize 10000 and offset 9000, the buffer holds 1000 bytes.
  if (!within() && length <= kReadAheadBytes / 2 && offset < storedSize) {
    // Only what is stored: bytes past it may yet be written.
    ahead.bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadAheadBytes, storedSize - offset)));
    const auto read = readAt(fd, ahead.bytes.data(), ahead.bytes.size(), offset);
    // The buffer keeps only what was actually read, so within() never accepts bytes that were not
    // filled.
    ahead.bytes.resize(read.count);
    ahead.offset = offset;
    if (read.error != 0) return read;
  }
  // Large packets, reads past the stored size and short refills go straight to the file.
  if (!within()) return readAt(fd, buffer, length, offset);
  if (length > 0) std::memcpy(buffer, ahead.bytes.data() + (offset - ahead.offset), length);
  return {length, 0};
}

// A buffer for `length` bytes that the record's SharedBytes then owns without a copy.
struct ByteBuffer {
  std::shared_ptr<std::uint8_t[]> storage;
  std::size_t length;

  // An empty packet holds no storage. Bytes are left uninitialised because a read overwrites all
  // of them.
  explicit ByteBuffer(std::size_t n)
      : storage(n == 0 ? nullptr : std::make_shared_for_overwrite<std::uint8_t[]>(n)), length(n) {}
  SharedBytes bytes() const {
    return SharedBytes::slice(storage, std::span<const std::uint8_t>(storage.get(), length));
  }
};

// Without a detail, the packet number is the identifier, because addEntry keeps a detail whenever
// the two differ. The text style is not stored, so every rebuilt record is plain.
NativePacketRecord rebuildRecord(const NativeLivePacketDiskEntry& entry,
                                 const NativeLivePacketRecordContext& context,
                                 const std::optional<NativeLivePacketEntryDetail>& detail, SharedBytes bytes) {
  NativePacketRecord record;
  record.identifier = entry.identifier;
  record.packetNumber = detail ? detail->packetNumber : entry.identifier;
  record.timestamp = entry.timestamp;
  record.rawBytes = std::move(bytes);
  record.originalLength = detail ? detail->originalLength : entry.originalLength;
  record.linkLayerType = context.linkLayerType;
  record.interfaceIdentifier = context.interfaceIdentifier;
  record.interfaceName = context.interfaceName;
  record.packetComment = context.packetComment;
  record.interfaceID = context.interfaceID;
  record.sectionNumber = context.sectionNumber;
  record.pcapNGTimestampResolution = context.pcapNGTimestampResolution;
  record.pcapNGTimestampOffsetSeconds = context.pcapNGTimestampOffsetSeconds;
  if (detail) record.pcapNGTimestampRawValue = detail->pcapNGTimestampRawValue;
  record.textStyle = PacketTextStyle::plain();
  record.interfaceDescription = context.interfaceDescription;
  record.packetFlags = context.packetFlags;
  record.isClassicPCAP = context.isClassicPCAP;
  record.remoteCapture = context.remoteCapture;
  return record;
}

}  // namespace

// Every stored packet has an entry: a larger one costs that much per packet of a long capture.
static_assert(sizeof(NativeLivePacketDiskEntry) <= 48);

// Aggregate initialisation, so the order of these values must follow the order of the context's
// fields.
NativeLivePacketRecordContext NativeLivePacketRecordContext::of(const NativePacketRecord& record) {
  return {record.linkLayerType,
          record.interfaceIdentifier,
          record.interfaceName,
          record.packetComment,
          record.interfaceID,
          record.sectionNumber,
          record.pcapNGTimestampResolution,
          record.pcapNGTimestampOffsetSeconds,
          record.interfaceDescription,
          record.packetFlags,
          record.isClassicPCAP,
          record.remoteCapture};
}

// A record matches only when every field that `of` copies compares equal, so a shared context
// rebuilds exactly that record's values.
bool NativeLivePacketRecordContext::matches(const NativePacketRecord& record) const {
  // Metadata objects are shared per process and direction, so identity is the cheap test; a
  // different object with the same contents only costs one more context.
  return linkLayerType == record.linkLayerType && interfaceID == record.interfaceID &&
         sectionNumber == record.sectionNumber && isClassicPCAP == record.isClassicPCAP &&
         pcapNGTimestampOffsetSeconds == record.pcapNGTimestampOffsetSeconds &&
         pcapNGTimestampResolution == record.pcapNGTimestampResolution &&
         packetFlags == record.packetFlags && remoteCapture == record.remoteCapture &&
         interfaceIdentifier == record.interfaceIdentifier &&
         interfaceName == record.interfaceName && packetComment == record.packetComment &&
         interfaceDescription == record.interfaceDescription;
}

// MARK: - Snapshot

std::expected<std::vector<std::uint8_t>, NativeBridgeError> NativeLivePacketDiskSnapshot::readBytes(
    const NativeLivePacketDiskEntry& entry) const {
  // A negative captured length reads nothing. A read error is reported the same way as a short
  // read, because only the count is checked.
  const auto length = static_cast<std::size_t>(std::max<std::int32_t>(entry.capturedLength, 0));
  std::vector<std::uint8_t> bytes(length);
  if (readAt(fileDescriptor_.get(), bytes.data(), length, entry.offset).count < length) {
    return std::unexpected(truncatedError(entry.identifier));
  }
  return bytes;
}

std::expected<std::vector<NativePacketRecord>, NativeBridgeError>
NativeLivePacketDiskSnapshot::readRecords(std::int64_t byteLimit,
                                          StoreCancellationQuery* shouldCancel) const {
  // The budget is at least 1, so a limit of 0 still admits empty and one-byte packets.
  std::int64_t budget = std::max<std::int64_t>(byteLimit, 1);
  std::vector<NativePacketRecord> records;
  records.reserve(entries_.size());
  for (const auto& [entry, context, detail] : entries_) {
    // An empty function, like a null pointer, never cancels.
    if (shouldCancel != nullptr && *shouldCancel && (*shouldCancel)()) {
      return std::unexpected(cancelledError());
    }
    // The budget is checked before it is reduced, so it never goes negative. With a limit of 100
    // and packets of 60 and 50 bytes, the second fails because 40 bytes are left.
    if (entry.capturedLength > budget) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "The stream snapshot exceeds the " + std::to_string(byteLimit) + "-byte input limit."));
    }
    budget -= entry.capturedLength;
    // The record takes ownership of this buffer, so the bytes are read once, directly into their
    // final place.
    ByteBuffer buffer(static_cast<std::size_t>(std::max<std::int32_t>(entry.capturedLength, 0)));
    if (readAt(fileDescriptor_.get(), buffer.storage.get(), buffer.length, entry.offset).count <
        buffer.length) {
      return std::unexpected(truncatedError(entry.identifier));
    }
    records.push_back(rebuildRecord(entry, *context, detail, buffer.bytes()));
  }
  return records;
}

// MARK: - Store

NativeLivePacketDiskStore::NativeLivePacketDiskStore(std::optional<std::filesystem::path> directory)
    : directory_(directory ? std::move(*directory) : temporaryDirectory()),
      backingFileURL_(directory_ /
                      ("NetloomLivePacketStore-" + UUID::random().uuidString() + ".bin")) {}

// Closing the descriptor releases the nameless file once no snapshot still holds a duplicate.
NativeLivePacketDiskStore::~NativeLivePacketDiskStore() { removeAll(); }

std::optional<std::uint64_t> NativeLivePacketDiskStore::lastIdentifier() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.back().identifier;
}

// Identifiers appended out of order are looked up in the table. All others follow the rule
// identifier = position + 1. The identifier check on the entry keeps a slot filled out of order
// from matching: with identifiers 5 and then 2 stored, 1 finds 5 at position 0 and gives nothing,
// while 2 is found at position 1.
std::optional<std::size_t> NativeLivePacketDiskStore::position(std::uint64_t identifier) const {
  if (!entryIndexByID_.empty()) {
    if (const auto found = entryIndexByID_.find(identifier); found != entryIndexByID_.end()) {
      return found->second;
    }
  }
  if (identifier >= 1 && identifier <= entries_.size() &&
      entries_[identifier - 1].identifier == identifier) {
    return identifier - 1;
  }
  return std::nullopt;
}

// Every path that writes, reads or snapshots calls this first. file_ is set only on success, so a
// failure leaves the store closed and the next call tries again.
std::expected<void, NativeBridgeError> NativeLivePacketDiskStore::openIfNeeded() {
  if (file_.valid()) return {};
  // Never opened through a name someone else could have made: a nameless file where the file
  // system has them, else an exclusive create that is unlinked at once.
  UniqueFd file(::open(directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file.valid()) {
    const int error = errno;
    // These errors mean the file system or kernel does not support O_TMPFILE. Any other error
    // fails at once.
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) {
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                                "The live packet backing store could not be created."));
    }
    // A name left behind by an earlier failed unlink is removed first; otherwise the exclusive
    // create below would fail.
    if (nameNeedsRemoval_ && ::unlink(backingFileURL_.c_str()) == 0) nameNeedsRemoval_ = false;
    // O_EXCL together with O_NOFOLLOW refuses an existing file or a symbolic link at this name.
    file.reset(::open(backingFileURL_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600));
    if (!file.valid()) {
      return std::unexpected(
          makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                                "The live packet backing store could not be created."));
    }
    // If the name cannot be removed, the new descriptor is closed on return and the name is kept
    // for removeAll or the next open.
    if (::unlink(backingFileURL_.c_str()) != 0) {
      const int unlinkError = errno;
      nameNeedsRemoval_ = true;
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::writeFailed,
          "The live packet backing store could not be opened: " + errnoText(unlinkError)));
    }
  }
  file_ = std::move(file);
  return {};
}

// Searches only the 16 newest contexts, newest first. A record whose context is older gets a new
// copy: with 20 contexts and a match only at index 2, context 20 is added.
std::uint32_t NativeLivePacketDiskStore::contextIndexFor(const NativePacketRecord& record) {
  const std::size_t searched = std::min(contexts_.size(), kRecentContextsSearched);
  for (std::size_t i = 0; i < searched; ++i) {
    const std::size_t index = contexts_.size() - 1 - i;
    if (contexts_[index]->matches(record)) return static_cast<std::uint32_t>(index);
  }
  contexts_.push_back(
      std::make_shared<const NativeLivePacketRecordContext>(NativeLivePacketRecordContext::of(record)));
  return static_cast<std::uint32_t>(contexts_.size() - 1);
}

// A stream is assigned only after the record has been stored, so a failed append leaves no chain
// link.
std::expected<void, NativeBridgeError> NativeLivePacketDiskStore::append(
    const NativePacketRecord& record, std::optional<FollowStreamID> stream) {
  auto appended = appendAll(std::span(&record, 1));
  if (appended.failure) return std::unexpected(std::move(*appended.failure));
  if (stream) assignStreamIdentifier(record.identifier, *stream);
  return {};
}

NativeLivePacketDiskStore::Appended NativeLivePacketDiskStore::appendAll(
    std::span<const NativePacketRecord> records) {
  Appended appended;
  // An empty span returns a count of 0 without creating the file.
  if (records.empty()) return appended;
  if (auto opened = openIfNeeded(); !opened) {
    appended.failure = std::move(opened.error());
    return appended;
  }
  // Sets the failure and returns the Appended, so each caller can return it directly.
  const auto writeFailed = [&](const NativePacketRecord& record, int error) {
    appended.failure =
        makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                              "The live packet backing store could not write packet " +
                                  std::to_string(record.identifier) + ": " + errnoText(error));
    return appended;
  };
  std::vector<iovec> pieces;
  // A batch that stops early at a limit leaves the refused record first in the next batch. That
  // batch then has no pieces and fails with EFBIG.
  while (appended.count < records.size()) {
    // The records that may be stored, as one write.
    const auto batch = records.subspan(appended.count, std::min<std::size_t>(records.size() - appended.count, IOV_MAX));
    pieces.clear();
    std::size_t total = 0;
    for (const auto& record : batch) {
      const auto bytes = record.rawBytes.span();
      // A batch stops before a record whose size does not fit the entry's 32-bit captured length.
      // It also stops where a new context per record, or a new entry per record, could reach the
      // context limit or kNoEntry.
      if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
          contexts_.size() + pieces.size() >= NativeLivePacketDiskEntry::kContextLimit ||
          entries_.size() + pieces.size() >= NativeLivePacketDiskEntry::kNoEntry) {
        break;
      }
      // iovec only takes a non-const pointer; pwritev only reads through it.
      pieces.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      total += bytes.size();
    }
    // The first record of the batch cannot be stored at all, so nothing is written and the count
    // is unchanged.
    if (pieces.empty()) return writeFailed(batch.front(), EFBIG);

    std::size_t written = 0;
    int error = 0;
    // Each write goes at the stored size plus what has been written so far. A write of 0 bytes is
    // treated as ENOSPC so the loop cannot spin.
    for (std::size_t first = 0; written < total;) {
      const ssize_t n = ::pwritev(file_.get(), pieces.data() + first, static_cast<int>(pieces.size() - first),
                                  static_cast<off_t>(backingFileSize_ + written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      written += static_cast<std::size_t>(n);
      // Past the pieces written whole; the rest of one written in part goes next.
      for (auto left = static_cast<std::size_t>(n); left > 0;) {
        auto& piece = pieces[first];
        const auto taken = std::min(left, piece.iov_len);
        piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
        piece.iov_len -= taken;
        left -= taken;
        if (piece.iov_len == 0) ++first;
      }
      while (first < pieces.size() && pieces[first].iov_len == 0) ++first;
    }
    // Every record written whole is stored; a record written in part is given back, so that
    // a full file system recovers once space is freed.
    std::size_t whole = 0;
    // Counts the records written whole. With sizes 100, 200 and 50 and 250 bytes written, record 0
    // is stored and record 1 fails. The file is then cut back to 100 bytes, because addEntry has
    // already moved backingFileSize_ past record 0.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto size = batch[i].rawBytes.size();
      if (whole + size > written) {
        for (std::size_t k = 0; k < i; ++k) addEntry(batch[k]);
        appended.count += i;
        // The result is ignored. Later writes are positioned at backingFileSize_, so leftover
        // bytes are overwritten anyway.
        if (written > whole) (void)::ftruncate(file_.get(), static_cast<off_t>(backingFileSize_));
        return writeFailed(batch[i], error != 0 ? error : ENOSPC);
      }
      whole += size;
    }
    // The bytes were written contiguously in batch order, so adding entries in that order gives
    // each one its true offset.
    for (std::size_t k = 0; k < pieces.size(); ++k) addEntry(batch[k]);
    appended.count += pieces.size();
  }
  return appended;
}

// The offset is the stored size before this record, so each written record must be added exactly
// once, in write order.
void NativeLivePacketDiskStore::addEntry(const NativePacketRecord& record) {
  const auto size = record.rawBytes.size();
  NativeLivePacketDiskEntry entry;
  entry.identifier = record.identifier;
  entry.timestamp = record.timestamp;
  entry.offset = backingFileSize_;
  entry.capturedLength = static_cast<std::int32_t>(size);
  // The mask keeps the index within the 30-bit field; appendAll's limit keeps real indices below
  // it.
  entry.contextIndex = contextIndexFor(record) & (NativeLivePacketDiskEntry::kContextLimit - 1);
  // An original length that is negative or above UINT32_MAX is stored as 0 in the entry, and the
  // detail keeps the full value.
  const bool lengthFits = record.originalLength >= 0 && record.originalLength <= UINT32_MAX;
  entry.originalLength = lengthFits ? static_cast<std::uint32_t>(record.originalLength) : 0;
  // Only packets that differ from what rebuildRecord assumes without a detail pay for one.
  if (record.packetNumber != record.identifier || !lengthFits || record.pcapNGTimestampRawValue) {
    entry.detailIndex = static_cast<std::uint32_t>(details_.size());
    details_.push_back({record.packetNumber, record.originalLength, record.pcapNGTimestampRawValue});
  }

  const std::size_t at = entries_.size();
  // If an identifier is appended again, the latest copy wins. If identifier 3 is stored at
  // position 0 and again at position 2, the table entry is erased and the rule finds position 2.
  if (record.identifier == at + 1) {
    if (!entryIndexByID_.empty()) entryIndexByID_.erase(record.identifier);
  } else {
    entryIndexByID_[record.identifier] = at;
  }
  entries_.push_back(entry);
  backingFileSize_ += size;
}

// Assignments are made in store order, so each new link points to an earlier entry. If Wireshark
// reports packet 5 before packet 3 of the same stream, 3 is assigned first and 5's previous entry
// becomes 3.
void NativeLivePacketDiskStore::assignStreamIdentifiers(
    const std::vector<WiresharkStreamIndexEntry>& indexEntries) {
  struct Assignment {
    std::size_t position;
    std::uint64_t packetIdentifier;
    FollowStreamID stream;
  };
  std::vector<Assignment> assignments;
  assignments.reserve(indexEntries.size());
  for (const auto& indexEntry : indexEntries) {
    if (const auto at = position(indexEntry.packetIdentifier)) {
      assignments.push_back({*at, indexEntry.packetIdentifier, indexEntry.streamIdentifier});
    }
  }
  std::stable_sort(assignments.begin(), assignments.end(),
                   [](const Assignment& a, const Assignment& b) { return a.position < b.position; });
  for (const auto& assignment : assignments) {
    assignStreamIdentifier(assignment.packetIdentifier, assignment.stream);
  }
}

void NativeLivePacketDiskStore::assignStreamIdentifier(std::uint64_t packetIdentifier,
                                                       FollowStreamID stream) {
  // Unknown identifiers are ignored.
  const auto at = position(packetIdentifier);
  if (!at) return;
  auto& entry = entries_[*at];
  if (entry.hasStreamIdentifier) return;
  entry.hasStreamIdentifier = 1;
  entry.streamIsUDP = stream.streamProtocol == FollowStreamProtocol::udp ? 1 : 0;
  entry.streamNumber = stream.streamID;
  // The stream's first entry gets no previous link. Each later entry points to the one assigned
  // before it, and then becomes the latest.
  auto [latest, isNew] = latestEntryIndexByStreamID_.try_emplace(stream, *at);
  // Positions stay below kNoEntry: append refuses the entry that would reach it.
  entry.previousSameStreamEntryIndex =
      isNew ? NativeLivePacketDiskEntry::kNoEntry : static_cast<std::uint32_t>(latest->second);
  latest->second = *at;
}

NativePacketRecord NativeLivePacketDiskStore::rebuild(const NativeLivePacketDiskEntry& entry,
                                                      SharedBytes bytes) const {
  // Never destroyed: a capture may still be read while the process exits.
  static const auto* none = new NativeLivePacketRecordContext;
  // A context index past the stored contexts gives a record with default context fields.
  const auto& context = entry.contextIndex < contexts_.size() ? *contexts_[entry.contextIndex] : *none;
  return rebuildRecord(entry, context, detailOf(entry), std::move(bytes));
}

std::optional<NativeLivePacketEntryDetail> NativeLivePacketDiskStore::detailOf(
    const NativeLivePacketDiskEntry& entry) const {
  // kNoEntry, like any index past the details, means the packet has no detail.
  if (entry.detailIndex >= details_.size()) return std::nullopt;
  return details_[entry.detailIndex];
}

NativeLivePacketDiskSnapshot::Entry NativeLivePacketDiskStore::snapshotEntry(
    const NativeLivePacketDiskEntry& entry) const {
  // The snapshot entry shares the context and copies the detail, so it does not depend on the
  // store's vectors, which removeAll clears.
  return {entry, contexts_[entry.contextIndex], detailOf(entry)};
}

std::expected<NativePacketRecord, NativeBridgeError> NativeLivePacketDiskStore::readRecord(
    const NativeLivePacketDiskEntry& entry) {
  // Rejected before any file is opened or buffer allocated.
  if (entry.capturedLength < 0) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::notAvailable,
        "Packet " + std::to_string(entry.identifier) + " has an invalid captured length."));
  }
  if (auto opened = openIfNeeded(); !opened) return std::unexpected(opened.error());
  ByteBuffer buffer(static_cast<std::size_t>(entry.capturedLength));
  // Read-ahead is bounded by the stored size, so bytes still being written are never buffered.
  const auto read =
      readThrough(file_.get(), readAhead_, backingFileSize_, entry.offset, buffer.storage.get(), buffer.length);
  if (read.error != 0) {
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The live packet backing store could not read packet " +
                                  std::to_string(entry.identifier) + ": " + errnoText(read.error)));
  }
  // A short read without an error means the file is shorter than the entry claims.
  if (read.count < buffer.length) return std::unexpected(truncatedError(entry.identifier));
  return rebuild(entry, buffer.bytes());
}

std::expected<NativePacketRecord, NativeBridgeError> NativeLivePacketDiskStore::record(
    std::uint64_t identifier) {
  const auto at = position(identifier);
  if (!at) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::notAvailable,
        "Packet " + std::to_string(identifier) + " is not available in the live backing store."));
  }
  return readRecord(entries_[*at]);
}

std::expected<std::vector<NativePacketRecord>, NativeBridgeError> NativeLivePacketDiskStore::records(
    const std::optional<std::vector<std::uint64_t>>& identifiers) {
  std::vector<NativePacketRecord> result;
  // Stops at the first failed read; the records read before it are discarded.
  const auto take = [&](const NativeLivePacketDiskEntry& entry) -> std::optional<NativeBridgeError> {
    auto record = readRecord(entry);
    if (!record) return std::move(record.error());
    result.push_back(std::move(*record));
    return std::nullopt;
  };
  if (!identifiers) {
    result.reserve(entries_.size());
    for (const auto& entry : entries_) {
      if (auto failure = take(entry)) return std::unexpected(std::move(*failure));
    }
  } else {
    result.reserve(identifiers->size());
    for (const auto identifier : *identifiers) {
      const auto at = position(identifier);
      if (!at) continue;
      if (auto failure = take(entries_[*at])) return std::unexpected(std::move(*failure));
    }
  }
  return result;
}

std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError>
NativeLivePacketDiskStore::streamSnapshot(std::uint64_t identifier,
                                          std::int64_t maximumCandidateCount,
                                          StoreCancellationQuery* shouldCancel) {
  // Fails unless the packet is known, has a stream, and that stream has a latest entry.
  const auto at = position(identifier);
  const auto stream = at ? entries_[*at].streamIdentifier() : std::nullopt;
  const auto latest = stream ? latestEntryIndexByStreamID_.find(*stream)
                             : latestEntryIndexByStreamID_.end();
  if (latest == latestEntryIndexByStreamID_.end()) {
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::unavailable, "Select a TCP or UDP packet to follow its stream."));
  }
  std::vector<NativeLivePacketDiskSnapshot::Entry> chain;
  // Walks back from the stream's newest entry through its previous links, then reverses the list
  // so it is oldest first.
  for (std::int64_t next = static_cast<std::int64_t>(latest->second);;) {
    if (shouldCancel != nullptr && *shouldCancel && (*shouldCancel)()) {
      return std::unexpected(cancelledError());
    }
    const auto& entry = entries_[static_cast<std::size_t>(next)];
    chain.push_back(snapshotEntry(entry));
    // Checked after each addition, so a maximum of 2 fails on the third packet, and a maximum of 0
    // or less fails on the first.
    if (static_cast<std::int64_t>(chain.size()) > maximumCandidateCount) {
      return std::unexpected(makeNativeBridgeError(
          NativeBridgeErrorKind::unavailable,
          "This stream has more than " + std::to_string(maximumCandidateCount) + " packets."));
    }
    const auto previous = entry.previousSameStreamEntry();
    if (!previous) break;
    next = *previous;
  }
  std::reverse(chain.begin(), chain.end());
  return makeSnapshot(entries_.empty() ? identifier : entries_.back().identifier, std::move(chain));
}

std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError>
NativeLivePacketDiskStore::makeSnapshot(std::uint64_t capturedThrough,
                                        std::vector<NativeLivePacketDiskSnapshot::Entry> entries) {
  if (auto opened = openIfNeeded(); !opened) return std::unexpected(opened.error());
  // The duplicate refers to the same open file, and every read is positioned, so the snapshot can
  // read it after the store closes its own descriptor.
  UniqueFd duplicate(::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) {
    return std::unexpected(
        makeNativeBridgeError(NativeBridgeErrorKind::notAvailable,
                              "The live packet backing store could not create a stable snapshot."));
  }
  return std::make_shared<NativeLivePacketDiskSnapshot>(capturedThrough, std::move(duplicate),
                                                        std::move(entries));
}

std::expected<std::shared_ptr<NativeLivePacketDiskSnapshot>, NativeBridgeError>
NativeLivePacketDiskStore::snapshot(const std::vector<std::uint64_t>& identifiers) {
  // Duplicate identifiers in the request collapse. The result follows store order, not the order
  // of the request.
  const std::unordered_set<std::uint64_t> wanted(identifiers.begin(), identifiers.end());
  std::vector<NativeLivePacketDiskSnapshot::Entry> chosen;
  for (const auto& entry : entries_) {
    if (wanted.contains(entry.identifier)) chosen.push_back(snapshotEntry(entry));
  }
  // Nothing to read needs no descriptor, and a store that never held a packet makes no file.
  if (chosen.empty()) {
    // An empty snapshot needs no file.
    return std::make_shared<NativeLivePacketDiskSnapshot>(lastIdentifier().value_or(0), UniqueFd(),
                                                          std::move(chosen));
  }
  return makeSnapshot(lastIdentifier().value_or(0), std::move(chosen));
}

void NativeLivePacketDiskStore::removeAll() {
  // Offsets start again at 0 after this. Clearing readAhead_ as well keeps old bytes from being
  // served for new packets.
  file_.reset();
  entries_.clear();
  entries_.shrink_to_fit();
  entryIndexByID_.clear();
  latestEntryIndexByStreamID_.clear();
  contexts_.clear();
  details_.clear();
  details_.shrink_to_fit();
  backingFileSize_ = 0;
  readAhead_ = {};
  // Only a name this store made and could not unlink; never whatever else stands there.
  if (nameNeedsRemoval_ && ::unlink(backingFileURL_.c_str()) == 0) nameNeedsRemoval_ = false;
}

}  // namespace vantler
