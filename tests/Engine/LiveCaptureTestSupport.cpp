/*
 * Builds the fixtures the live capture tests share: expected packet records and byte patterns, a
 * scripted capture handle and backend that stand in for libpcap devices, a recorder of a live
 * session's callbacks, and raw Ethernet and pcap bytes. A test plans handles per device on
 * ScriptedCaptureBackend. ScriptedLiveCapture hands that backend to a new session and installs the
 * recorder. The test then pushes scripted results into the handles and waits on the recorder or on
 * a handle. Every waiting helper blocks on a condition variable under its own mutex and gives up
 * after kPatience, returning false rather than hanging.
 */
#include "LiveCaptureTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

namespace netloom::test {

using vantler::NativePacketRecord;

NativePacketRecord liveRecord(std::uint64_t identifier, std::vector<std::uint8_t> bytes,
                              const std::string& interfaceName) {
  // Identifier and packet number are the same, so expected records line up with what a capture
  // loop numbers.
  NativePacketRecord record;
  record.identifier = identifier;
  record.packetNumber = identifier;
  // Timestamps step by a millisecond per identifier, which keeps records distinct and ordered:
  // identifier 5 gives 1700000000.005.
  record.timestamp = {1'700'000'000.0 + static_cast<double>(identifier) / 1000.0};
  // Original length equals captured length, as for an untruncated packet.
  record.originalLength = static_cast<std::int64_t>(bytes.size());
  record.rawBytes = vantler::SharedBytes(bytes);
  record.linkLayerType = 1;
  record.interfaceIdentifier = interfaceName;
  record.interfaceName = interfaceName;
  return record;
}

std::vector<std::uint8_t> countingBytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  // Values wrap modulo 256: first 250 with count 8 gives 250 to 255, then 0 and 1.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

const vantler::NativeLivePacketDiskEntry* storedEntry(
    const vantler::NativeLivePacketDiskStore& store, std::uint64_t identifier) {
  const auto& entries = store.entries();
  // Scans from the end so that, when a packet was stored more than once, the latest entry wins.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
    if (entry->identifier == identifier) return &*entry;
  return nullptr;
}

void expectSameRecord(const NativePacketRecord& actual, const NativePacketRecord& expected) {
  // Tags every failed expectation below with the packet's identifier, so a mismatch inside a loop
  // of records shows which record it was.
  SCOPED_TRACE("packet " + std::to_string(expected.identifier));
  EXPECT_EQ(actual.identifier, expected.identifier);
  EXPECT_EQ(actual.packetNumber, expected.packetNumber);
  EXPECT_EQ(actual.timestamp, expected.timestamp);
  // Compares the byte contents, not the shared buffers themselves.
  EXPECT_EQ(actual.rawBytes.toVector(), expected.rawBytes.toVector());
  EXPECT_EQ(actual.originalLength, expected.originalLength);
  EXPECT_EQ(actual.linkLayerType, expected.linkLayerType);
  EXPECT_EQ(actual.interfaceIdentifier, expected.interfaceIdentifier);
  EXPECT_EQ(actual.interfaceName, expected.interfaceName);
  EXPECT_EQ(actual.packetComment, expected.packetComment);
  EXPECT_EQ(actual.interfaceID, expected.interfaceID);
  EXPECT_EQ(actual.sectionNumber, expected.sectionNumber);
  EXPECT_EQ(actual.pcapNGTimestampResolution, expected.pcapNGTimestampResolution);
  EXPECT_EQ(actual.pcapNGTimestampOffsetSeconds, expected.pcapNGTimestampOffsetSeconds);
  EXPECT_EQ(actual.pcapNGTimestampRawValue, expected.pcapNGTimestampRawValue);
  EXPECT_EQ(actual.textStyle, expected.textStyle);
  EXPECT_EQ(actual.interfaceDescription, expected.interfaceDescription);
  EXPECT_EQ(actual.packetFlags, expected.packetFlags);
  EXPECT_EQ(actual.isClassicPCAP, expected.isClassicPCAP);
  EXPECT_EQ(actual.remoteCapture, expected.remoteCapture);
}

}  // namespace netloom::test

namespace netloom::test {

using vantler::LibpcapPacketReadResult;
using vantler::NativeBridgeError;
using vantler::VNTLNativeLiveSessionPhase;

// MARK: - ScriptedCaptureHandle

void ScriptedCaptureHandle::push(LibpcapPacketReadResult result) {
  {
    std::lock_guard guard(lock_);
    script_.push_back(std::move(result));
    // Clearing idle_ makes waitUntilIdle wait for a fresh read to block on the empty script, not
    // for an earlier one.
    idle_ = false;
  }
  // Notified after the lock is released, so a woken reader can take the lock at once.
  changed_.notify_all();
}

void ScriptedCaptureHandle::pushPacket(std::vector<std::uint8_t> bytes,
                                       std::optional<std::uint32_t> wireLength, timeval ts) {
  pcap_pkthdr header{};
  header.ts = ts;
  header.caplen = static_cast<bpf_u_int32>(bytes.size());
  // Without a wire length the packet is untruncated; a larger value, such as 1500 for 60 bytes,
  // scripts a packet cut short by the snapshot length.
  header.len = wireLength.value_or(header.caplen);
  push({LibpcapPacketReadResult::Packet{header, std::move(bytes)}});
}

void ScriptedCaptureHandle::pushTimeout() { push({LibpcapPacketReadResult::Timeout{}}); }
void ScriptedCaptureHandle::pushFailure(std::string message) {
  push({LibpcapPacketReadResult::Failure{std::move(message)}});
}
void ScriptedCaptureHandle::pushStopped() { push({LibpcapPacketReadResult::Stopped{}}); }

void ScriptedCaptureHandle::setStatistics(std::optional<vantler::LiveCaptureStatistics> statistics) {
  std::lock_guard guard(lock_);
  // Only returned while the handle is open; see statistics().
  statistics_ = statistics;
}

bool ScriptedCaptureHandle::waitUntilDrained() {
  std::unique_lock guard(lock_);
  // Drained means nextPacket has taken every result, not that the session has finished processing
  // them.
  return changed_.wait_for(guard, kPatience, [&] { return script_.empty(); });
}

bool ScriptedCaptureHandle::waitUntilIdle() {
  std::unique_lock guard(lock_);
  // True as soon as any read has found the script empty since the last push.
  return changed_.wait_for(guard, kPatience, [&] { return idle_; });
}

std::size_t ScriptedCaptureHandle::pending() const {
  std::lock_guard guard(lock_);
  return script_.size();
}
std::size_t ScriptedCaptureHandle::reads() const {
  std::lock_guard guard(lock_);
  return reads_;
}
std::size_t ScriptedCaptureHandle::closes() const {
  std::lock_guard guard(lock_);
  return closes_;
}
std::size_t ScriptedCaptureHandle::breaks() const {
  std::lock_guard guard(lock_);
  return breaks_;
}
std::size_t ScriptedCaptureHandle::closesDuringRead() const {
  std::lock_guard guard(lock_);
  return closesDuringRead_;
}

LibpcapPacketReadResult ScriptedCaptureHandle::nextPacket() {
  std::unique_lock guard(lock_);
  // Counted before blocking, so a read that is still waiting already shows in reads().
  ++reads_;
  reading_ = true;
  // Declared after the lock, so it is destroyed first and clears reading_ while the lock is still
  // held, on every return path.
  struct ReadEnds {
    bool& reading;
    ~ReadEnds() { reading = false; }
  } readEnds{reading_};
  if (script_.empty()) {
    // Reports the idle state before blocking, which is what waitUntilIdle waits for.
    idle_ = true;
    changed_.notify_all();
  }
  // Blocks with no time-out, as an idle interface does; only a push, breakLoop or close wakes it.
  changed_.wait(guard, [&] { return breakRequested_ || closed_ || !script_.empty(); });
  // A break or close wins over results still queued. This one read consumes the break request, but
  // closed_ stays set, so every later read returns Stopped at once.
  if (breakRequested_ || closed_) {
    breakRequested_ = false;
    return {LibpcapPacketReadResult::Stopped{}};
  }
  auto next = std::move(script_.front());
  script_.pop_front();
  // Wakes waitUntilDrained when this read took the last result.
  changed_.notify_all();
  return next;
}

void ScriptedCaptureHandle::breakLoop() {
  {
    std::lock_guard guard(lock_);
    ++breaks_;
    // Every call is counted, but after close no break is left pending.
    if (!closed_) breakRequested_ = true;
  }
  changed_.notify_all();
}

void ScriptedCaptureHandle::close() {
  {
    std::lock_guard guard(lock_);
    // Repeated closes count once.
    if (!closed_) ++closes_;
    // Counts a first close that arrives while nextPacket is blocked or running on another thread.
    if (!closed_ && reading_) ++closesDuringRead_;
    closed_ = true;
  }
  changed_.notify_all();
}

std::optional<vantler::LiveCaptureStatistics> ScriptedCaptureHandle::statistics() {
  std::lock_guard guard(lock_);
  // A closed handle reports no statistics, whatever was set.
  return closed_ ? std::nullopt : statistics_;
}

// MARK: - ScriptedCaptureBackend

std::shared_ptr<ScriptedCaptureHandle> ScriptedCaptureBackend::plan(
    const std::string& device, std::shared_ptr<ScriptedCaptureHandle> handle) {
  // Without a given handle, a new default one is made and returned so the test can script it.
  if (!handle) handle = std::make_shared<ScriptedCaptureHandle>();
  std::lock_guard guard(lock_);
  // Plans are kept per device in order: the first open of a device gets its first plan, the second
  // open its second, and so on.
  plans_[device].push_back(handle);
  return handle;
}

void ScriptedCaptureBackend::planFailure(const std::string& device, NativeBridgeError error) {
  std::lock_guard guard(lock_);
  plans_[device].push_back(std::unexpected(std::move(error)));
}

std::vector<std::string> ScriptedCaptureBackend::openedDevices() const {
  std::lock_guard guard(lock_);
  return opened_;
}

std::expected<std::shared_ptr<vantler::VNTLNativeLiveCaptureHandle>, NativeBridgeError>
ScriptedCaptureBackend::open(const std::string& device,
                             const vantler::VNTLNativeCaptureOptionsDescriptor&) {
  std::lock_guard guard(lock_);
  // Every open attempt is recorded, failed ones included.
  opened_.push_back(device);
  auto& planned = plans_[device];
  // An unplanned open succeeds with a fresh handle whose reads block until it is broken or closed.
  if (planned.empty()) return std::make_shared<ScriptedCaptureHandle>();
  auto next = std::move(planned.front());
  planned.pop_front();
  // A planned error is handed out once and fails only this open.
  if (!next) return std::unexpected(std::move(next.error()));
  return *next;
}

// MARK: - LiveSessionRecorder

void LiveSessionRecorder::record(const std::function<void()>& change) {
  // Notified under the lock: a test that wakes may end and destroy the recorder at once.
  std::lock_guard guard(lock_);
  change();
  changed_.notify_all();
}

void LiveSessionRecorder::install(vantler::VNTLNativeLiveSession& session) {
  // Each handler captures this, so the recorder must outlive the session's callbacks.
  session.packetHandler = [this](auto rows, std::uint64_t epoch) {
    record([&] {
      // A batch of rows is recorded under one lock and one notification, each row tagged with the
      // batch's epoch; kinds_ gets one "row" per row.
      for (auto& row : rows) {
        rows_.push_back({row->identifier, epoch, row->interfaceIdentifier,
                         row->captureMetadata->interfaceName, row});
        kinds_.push_back("row");
      }
    });
  };
  session.phaseHandler = [this](VNTLNativeLiveSessionPhase phase, const std::string& message,
                                std::uint64_t generation) {
    record([&] {
      phases_.push_back({phase, message, generation});
      kinds_.push_back("phase");
    });
  };
  session.healthHandler = [this](auto health) {
    record([&] {
      health_.push_back(std::move(health));
      kinds_.push_back("health");
    });
  };
  session.errorHandler = [this](const NativeBridgeError& error) {
    record([&] {
      errors_.push_back(error);
      kinds_.push_back("error");
    });
  };
}

bool LiveSessionRecorder::waitFor(const std::function<bool(const LiveSessionRecorder&)>& condition) {
  std::unique_lock guard(lock_);
  // The condition runs with the lock held, so it must read through the *Locked views and not
  // through the copying accessors, which would take the lock again.
  return changed_.wait_for(guard, kPatience, [&] { return condition(*this); });
}

bool LiveSessionRecorder::waitForRows(std::size_t count) {
  // Asks for at least count rows, so extra rows do not make the wait fail.
  return waitFor([count](const LiveSessionRecorder& r) { return r.rows_.size() >= count; });
}

bool LiveSessionRecorder::waitForPhase(VNTLNativeLiveSessionPhase phase) {
  return waitFor([phase](const LiveSessionRecorder& r) {
    // Only the latest phase counts: a phase that was reported and then followed by another no
    // longer satisfies the wait.
    return !r.phases_.empty() && r.phases_.back().phase == phase;
  });
}

std::vector<RecordedRow> LiveSessionRecorder::rows() const {
  std::lock_guard guard(lock_);
  return rows_;
}
std::vector<RecordedPhase> LiveSessionRecorder::phases() const {
  std::lock_guard guard(lock_);
  return phases_;
}
std::vector<vantler::NativeRef<vantler::VNTLNativeCaptureHealthDescriptor>> LiveSessionRecorder::health()
    const {
  std::lock_guard guard(lock_);
  return health_;
}
std::vector<NativeBridgeError> LiveSessionRecorder::errors() const {
  std::lock_guard guard(lock_);
  return errors_;
}
std::vector<std::string> LiveSessionRecorder::kinds() const {
  std::lock_guard guard(lock_);
  return kinds_;
}
// Lets a test wait only for reports that come after a point it chooses.
void LiveSessionRecorder::clear() {
  std::lock_guard guard(lock_);
  rows_.clear();
  phases_.clear();
  health_.clear();
  errors_.clear();
  kinds_.clear();
}

// MARK: - ScriptedLiveCapture

ScriptedLiveCapture::ScriptedLiveCapture(vantler::VNTLNativeCaptureOptionsDescriptor options,
                                         vantler::VNTLNativeLiveSessionEnvironment environment,
                                         bool disablesWireshark) {
  // The backend goes into the environment before the session is made, so every device the session
  // opens comes from this backend's plans.
  environment.captureBackend = backend;
  session = vantler::VNTLNativeLiveSession::make(kMainInterface, std::move(options), disablesWireshark,
                                                 std::move(environment));
  // Handlers are set before the constructor returns, so they are in place before the test can push
  // any scripted result.
  recorder.install(*session);
}

// Tearing down here stops the session even when a test returns early or an assertion aborts it,
// before the recorder and backend members are destroyed.
ScriptedLiveCapture::~ScriptedLiveCapture() { session->tearDown(); }

std::optional<NativePacketRecord> ScriptedLiveCapture::stored(std::uint64_t identifier) {
  // The record is looked up inside withState and returned by value, so the caller holds no
  // reference into the session's store.
  return session->withState([&](vantler::VNTLNativeLiveSessionState& state) -> std::optional<NativePacketRecord> {
    auto record = state.packetStore->record(identifier);
    // Empty when the store has no record of that identifier.
    if (!record) return std::nullopt;
    return *record;
  });
}

std::size_t ScriptedLiveCapture::storedCount() {
  return session->withState([](vantler::VNTLNativeLiveSessionState& state) { return state.packetStore->count(); });
}

std::vector<std::string> ScriptedLiveCapture::attached() {
  return session->withState([](vantler::VNTLNativeLiveSessionState& state) {
    std::vector<std::string> keys;
    // Keys come in the container's own iteration order.
    for (const auto& [key, capture] : state.attachedCaptures) keys.push_back(key);
    return keys;
  });
}

bool ScriptedLiveCapture::waitForAttached(const std::vector<std::string>& keys) {
  return recorder.waitFor([&](const LiveSessionRecorder& r) {
    // Compares with the latest health report only, and the lists must match exactly, order
    // included.
    return !r.healthLocked().empty() && r.healthLocked().back()->attachedInterfaces == keys;
  });
}

// MARK: - Packets and options

vantler::VNTLNativeCaptureOptionsDescriptor liveOptions(std::optional<std::string> captureFilter,
                                                        std::int64_t readTimeoutMilliseconds) {
  // Positional fields of the options descriptor; only the capture filter and the read timeout vary
  // between tests.
  return {false, 65535, 4 * 1024 * 1024, readTimeoutMilliseconds, std::move(captureFilter),
          "manual", 0, "disabled", std::nullopt, std::nullopt, std::nullopt, 0, 0};
}

std::vector<std::uint8_t> udpFrame(std::uint16_t sourcePort, std::uint16_t destinationPort,
                                   const std::string& payload) {
  // Ethernet header: destination and source addresses, then EtherType 0x0800 for IPv4.
  std::vector<std::uint8_t> frame = {0x02, 0, 0, 0, 0, 2, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
  // Lengths include the headers: a 2-byte payload gives 30 for IPv4 and 10 for UDP. The casts
  // truncate totals above 65535.
  const auto ipLength = static_cast<std::uint16_t>(20 + 8 + payload.size());
  const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
  // IPv4 header with version 4 and a 20-byte length, TTL 64 and protocol 17 for UDP; its checksum
  // bytes are zero while the sum is taken.
  const std::uint8_t ip[20] = {0x45, 0, static_cast<std::uint8_t>(ipLength >> 8),
                               static_cast<std::uint8_t>(ipLength), 0, 1, 0x40, 0, 64, 17, 0, 0,
                               10, 0, 0, 1, 10, 0, 0, 2};
  // One's-complement sum of the ten 16-bit words; folding the carries turns 0x1A2B3 into 0xA2B3 +
  // 1 = 0xA2B4.
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  frame.insert(frame.end(), ip, ip + 20);
  // The complement goes into the checksum field at offset 10 of the IP header, which is 14 bytes
  // into the frame.
  frame[14 + 10] = static_cast<std::uint8_t>(~sum >> 8);
  frame[14 + 11] = static_cast<std::uint8_t>(~sum);
  // UDP header with a zero checksum, which IPv4 takes to mean no checksum.
  const std::uint8_t udp[8] = {static_cast<std::uint8_t>(sourcePort >> 8),
                               static_cast<std::uint8_t>(sourcePort),
                               static_cast<std::uint8_t>(destinationPort >> 8),
                               static_cast<std::uint8_t>(destinationPort),
                               static_cast<std::uint8_t>(udpLength >> 8),
                               static_cast<std::uint8_t>(udpLength), 0, 0};
  frame.insert(frame.end(), udp, udp + 8);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

Pipe::Pipe() {
  int fds[2];
  // O_CLOEXEC keeps both ends out of spawned processes, so a child's copy cannot hold off
  // readerClosed or the end of the stream.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
}

void Pipe::write(const std::vector<std::uint8_t>& bytes) const {
  // A short write fails the test, but ASSERT returns only from this function, so the caller goes
  // on.
  ASSERT_EQ(::write(writeEnd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool Pipe::readerClosed() const {
  // Polls the write end for no events and does not wait; Linux reports POLLERR there once every
  // read end is closed.
  pollfd p{writeEnd.get(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

namespace {

void putLE32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Least significant byte first: 0xa1b2c3d4 is written as d4 c3 b2 a1.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> pcapHeader() {
  std::vector<std::uint8_t> out;
  // Magic number of the classic pcap format with microsecond timestamps, in little-endian order.
  putLE32(out, 0xa1b2c3d4);
  // Version 2.4, as two little-endian 16-bit fields.
  out.insert(out.end(), {2, 0, 4, 0});
  putLE32(out, 0);
  putLE32(out, 0);
  // Snapshot length 65535, then link type 1 for Ethernet, which makes the header 24 bytes in all.
  putLE32(out, 65535);
  putLE32(out, 1);
  return out;
}

std::vector<std::uint8_t> pcapRecord(const std::vector<std::uint8_t>& frame, std::uint32_t seconds) {
  std::vector<std::uint8_t> out;
  // Record header: seconds, zero microseconds, then captured and original length, both the whole
  // frame, so no record is truncated.
  putLE32(out, seconds);
  putLE32(out, 0);
  putLE32(out, static_cast<std::uint32_t>(frame.size()));
  putLE32(out, static_cast<std::uint32_t>(frame.size()));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

}  // namespace netloom::test
