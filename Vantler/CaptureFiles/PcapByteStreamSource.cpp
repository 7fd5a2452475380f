/*
 * Turns classic pcap bytes arriving on a descriptor into packets one at a time.
 * PcapStreamPacketSource polls, reads chunks of up to 64 KiB and appends them to
 * PcapStreamParser's buffer. The parser parses the 24-byte global header on first use, then yields
 * whole records, and reports "more bytes needed" as a Timeout result. Parsed bytes are dropped
 * only on the next append, so `consumed` indexes into `buffer` between calls. A break, which may
 * arrive while poll blocks, sets an atomic flag and wakes the poll through an eventfd; the flag,
 * not the wake, decides whether the loop stops.
 */
#include "Vantler/CaptureFiles/PcapByteStreamSource.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

namespace vantler {
namespace {

// The link type field's top bits carry FCS information, not the link type.
constexpr std::uint32_t kLinkTypeMask = 0x03FFFFFF;

struct Magic {
  std::uint32_t littleEndianValue;
  bool isLittleEndian;
  bool hasNanoseconds;
};
// Each value is the magic as read in little-endian order: bytes D4 C3 B2 A1 read as 0xA1B2C3D4 and
// mark a little-endian stream, while bytes A1 B2 C3 D4 read as 0xD4C3B2A1 and mark a big-endian
// one.
constexpr Magic kMagics[] = {
    {0xA1B2C3D4, true, false},
    {0xA1B23C4D, true, true},
    {0xD4C3B2A1, false, false},
    {0x4D3CB2A1, false, true},
};

std::string errnoText(int error) {
  char buffer[256];
  return std::string(strerror_r(error, buffer, sizeof buffer));
}

}  // namespace

// The source calls this only after the parser found no whole packet buffered, so the tail kept
// here is at most a partial header or record.
void PcapStreamParser::append(std::span<const std::uint8_t> bytes) {
  if (consumed > 0) {
    buffer.erase(buffer.begin(), buffer.begin() + consumed);
    consumed = 0;
  }
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

std::optional<std::uint32_t> PcapStreamParser::readUInt32(std::size_t offset) const {
  const auto at = static_cast<std::size_t>(consumed) + offset;
  // Comparing `at` with the size before subtracting keeps the subtraction from wrapping; e.g. size
  // 22 and at 20 leave 2 bytes, fewer than 4, so nothing is returned.
  if (at > buffer.size() || buffer.size() - at < 4) return std::nullopt;
  const std::uint8_t* p = buffer.data() + at;
  if (isLittleEndian) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
  }
  return static_cast<std::uint32_t>(p[3]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[0]) << 24;
}

std::expected<void, NativeBridgeError> PcapStreamParser::parseGlobalHeader() {
  if (unparsed() < kGlobalHeaderLength) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource,
                                                 "The capture stream isn't pcap."));
  }
  // Forcing little-endian makes the magic come out as its little-endian value, which is what
  // kMagics lists; the real order is set from the match below.
  isLittleEndian = true;
  // The dereference cannot fail: at least 24 bytes are unparsed here.
  const std::uint32_t magic = *readUInt32(0);
  const auto* found = std::find_if(std::begin(kMagics), std::end(kMagics), [magic](const Magic& m) {
    return m.littleEndianValue == magic;
  });
  if (found == std::end(kMagics)) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource,
                                                 "The capture stream isn't pcap."));
  }
  isLittleEndian = found->isLittleEndian;
  hasNanosecondTimestamps = found->hasNanoseconds;
  // Offset 20 of the global header holds the link type; the mask keeps its low 26 bits.
  linkLayerType = static_cast<std::int32_t>(*readUInt32(20) & kLinkTypeMask);
  // Only a successful header advances `consumed`, so after a rejected magic linkLayerType stays
  // empty and every later call fails the same way.
  consumed += kGlobalHeaderLength;
  return {};
}

std::expected<std::optional<LibpcapPacketReadResult::Packet>, NativeBridgeError>
PcapStreamParser::nextPacket() {
  // The header is parsed on the first call that has at least 24 bytes; before that the call only
  // reports that more bytes are needed.
  if (!linkLayerType) {
    if (unparsed() < kGlobalHeaderLength) return std::nullopt;
    if (auto parsed = parseGlobalHeader(); !parsed) return std::unexpected(parsed.error());
  }
  if (unparsed() < kRecordHeaderLength) return std::nullopt;
  // Record header layout is seconds, sub-second fraction, captured length and original length, 4
  // bytes each in stream order; all 16 bytes are present, so the loads succeed.
  const std::uint32_t seconds = *readUInt32(0);
  const std::uint32_t fraction = *readUInt32(4);
  const std::uint32_t capturedLength = *readUInt32(8);
  const std::uint32_t originalLength = *readUInt32(12);
  // Rejecting a huge length before waiting for the body keeps a corrupt header from making the
  // parser buffer without limit.
  if (capturedLength > kMaximumCapturedLength) {
    return std::unexpected(makeNativeBridgeError(NativeBridgeErrorKind::unusableSource,
                                                 "The capture stream has a " +
                                                     std::to_string(capturedLength) +
                                                     "-byte packet, so it isn't valid pcap."));
  }
  // Nothing is consumed until the whole body has arrived; the header is read again on the next
  // call.
  if (unparsed() < kRecordHeaderLength + capturedLength) return std::nullopt;

  LibpcapPacketReadResult::Packet packet;
  packet.header.ts.tv_sec = seconds;
  // Nanosecond fractions become microseconds by truncation, e.g. 123456789 ns gives 123456 µs;
  // microsecond fractions are capped at INT32_MAX.
  packet.header.ts.tv_usec =
      hasNanosecondTimestamps ? fraction / 1000 : std::min<std::uint32_t>(fraction, INT32_MAX);
  packet.header.caplen = capturedLength;
  // Keeps len at least caplen when a header claims fewer original bytes than were captured.
  packet.header.len = std::max(originalLength, capturedLength);
  const auto start = buffer.begin() + consumed + kRecordHeaderLength;
  packet.bytes.assign(start, start + capturedLength);
  // The packet's bytes were copied out above, so nothing points into `buffer` when the next append
  // erases the parsed prefix.
  consumed += kRecordHeaderLength + capturedLength;
  return packet;
}

// Clamping to at least 1 ms keeps poll from returning at once on 0 or blocking forever on a
// negative value; the upper bound fits poll's int argument.
PcapStreamPacketSource::PcapStreamPacketSource(netloom::platform::UniqueFd fileHandle,
                                               std::int64_t timeoutMilliseconds)
    : fileHandle_(std::move(fileHandle)),
      timeoutMilliseconds_(
          static_cast<std::int32_t>(std::clamp<std::int64_t>(timeoutMilliseconds, 1, INT32_MAX))),
      chunk_(kChunkSize, 0),
      // Without an eventfd (descriptor limit), a break waits for the poll time-out instead.
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

// The flag is stored before the eventfd write, so a poll woken by the write already sees the
// request; if the write fails, the flag still stops the loop after at most one time-out.
void PcapStreamPacketSource::breakLoop() {
  breakRequested_.store(true);
  if (wakeFd_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_.get(), &one, sizeof one);
  }
}

// exchange consumes a request once; reading the non-blocking eventfd resets its counter so the
// next poll does not wake at once.
bool PcapStreamPacketSource::takeBreakRequest() {
  if (!breakRequested_.exchange(false)) return false;
  if (wakeFd_) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto drained = ::read(wakeFd_.get(), &count, sizeof count);
  }
  return true;
}

void PcapStreamPacketSource::close() {
  // With the descriptor gone, every later nextPacket returns Stopped.
  fileHandle_.reset();
}

// Maps the parser's outcomes: an error to Failure, a packet to Packet, and "more bytes needed" to
// Timeout, which nextPacket takes as its cue to read.
LibpcapPacketReadResult PcapStreamPacketSource::fromParser() {
  auto next = parser_.nextPacket();
  if (!next) return {LibpcapPacketReadResult::Failure{next.error().localizedDescription}};
  if (*next) return {std::move(**next)};
  return {LibpcapPacketReadResult::Timeout{}};
}

LibpcapPacketReadResult PcapStreamPacketSource::nextPacket() {
  if (takeBreakRequest() || !fileHandle_) return {LibpcapPacketReadResult::Stopped{}};
  // Buffered packets are returned without polling, since one 64 KiB read can hold many records.
  if (auto buffered = fromParser(); !buffered.isTimeout()) return buffered;

  pollfd fds[2] = {{fileHandle_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
  // Without an eventfd only the data descriptor is polled.
  const nfds_t count = wakeFd_ ? 2 : 1;
  const int ready = ::poll(fds, count, timeoutMilliseconds_);
  if (ready == 0) return {LibpcapPacketReadResult::Timeout{}};
  if (ready < 0) {
    const int error = errno;
    // An interrupted poll is reported as a time-out, so the caller simply asks again.
    if (error == EINTR) return {LibpcapPacketReadResult::Timeout{}};
    return {LibpcapPacketReadResult::Failure{errnoText(error)}};
  }
  if (count == 2 && fds[1].revents != 0) {
    // A wake without a pending request is left over from an earlier break: poll again later.
    if (takeBreakRequest()) return {LibpcapPacketReadResult::Stopped{}};
    std::uint64_t stale = 0;
    [[maybe_unused]] const auto drained = ::read(wakeFd_.get(), &stale, sizeof stale);
    // If only the wake fired, nothing is read; if data is ready too, reading goes on below.
    if (fds[0].revents == 0) return {LibpcapPacketReadResult::Timeout{}};
  }

  const ssize_t received = ::read(fileHandle_.get(), chunk_.data(), chunk_.size());
  // End of stream: unparsed bytes left over mean a header or record was cut, while none means a
  // clean end.
  if (received == 0) {
    if (static_cast<std::size_t>(parser_.consumed) < parser_.buffer.size()) {
      return {
          LibpcapPacketReadResult::Failure{"The capture stream ended in the middle of a packet."}};
    }
    return {LibpcapPacketReadResult::Stopped{}};
  }
  if (received < 0) {
    const int error = errno;
    // These mean no data right now, so the result is a time-out and the next call polls again.
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
      return {LibpcapPacketReadResult::Timeout{}};
    }
    return {LibpcapPacketReadResult::Failure{errnoText(error)}};
  }
  // At most one newly complete packet is returned; any others wait in the buffer for the next
  // call's fromParser.
  parser_.append(std::span(chunk_.data(), static_cast<std::size_t>(received)));
  return fromParser();
}

}  // namespace vantler
