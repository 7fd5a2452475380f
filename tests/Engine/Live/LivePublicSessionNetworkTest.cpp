// The host's live session on real traffic over a veth pair made by the test: display filters
// pick exactly the rows of what was sent, following a TCP connection gives back what each side
// sent, and exports during and after the capture read back through tshark as what was sent.
// Skipped with the reason where the process may not make the pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/UniqueFd.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "tests/Engine/LiveCaptureTestSupport.hpp"
#include "tests/Engine/LiveNetworkSupport.hpp"

using namespace vantler;
using namespace netloom::test;
using netloom::platform::UniqueFd;

namespace {

// Each datagram port is its own stream, so the filters and row counts can tell the streams apart;
// the TCP conversation uses a third port.
constexpr std::uint16_t kPort = 40100;
constexpr std::uint16_t kOtherPort = 40101;
constexpr std::uint16_t kTcpPort = 40102;

// Blocks on a callback-style core call: the callback fulfils a local promise, and get waits for
// it. The callback must run exactly once, since a second set_value throws and a missing one leaves
// the wait hanging.
template <class T, class Call>
CoreResult<T> wait(Call call) {
  std::promise<CoreResult<T>> promise;
  call([&](CoreResult<T> result) { promise.set_value(std::move(result)); });
  return promise.get_future().get();
}

// The rows among the host's events, in arrival order.
std::vector<PacketSummary> rowsOf(const std::vector<PacketIngestEventResult>& events) {
  std::vector<PacketSummary> rows;
  for (const auto& event : events) {
    // Failed events carry no payload and are skipped.
    if (!event) continue;
    // Only packet batches contribute rows; state changes and other events are ignored.
    if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload))
      rows.insert(rows.end(), batch->summaries.begin(), batch->summaries.end());
  }
  return rows;
}

// Keeps arrival order, selecting rows by destination port only.
std::vector<std::uint64_t> idsTo(const std::vector<PacketSummary>& rows, std::uint16_t port) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows)
    if (row.endpoints().destination.port == port) ids.push_back(row.id());
  return ids;
}

// The payload VethNamespace::sendDatagrams sends as its `index`th datagram.
std::string datagramPayload(std::size_t index, std::size_t size) {
  // The index is written over the start of the filler; for example, index 12 with size 5 gives
  // "12nnn".
  std::string payload(size, 'n');
  const auto tag = std::to_string(index);
  std::copy(tag.begin(), tag.end(), payload.begin());
  return payload;
}

// Two lowercase hex digits per byte, so "ab" becomes "6162"; digits has room for the terminating
// NUL that snprintf writes.
std::string hex(const std::string& bytes) {
  std::string text;
  char digits[3];
  for (unsigned char c : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    text += digits;
  }
  return text;
}

// The UDP payloads of a capture file as tshark reads them, in hex, one per packet.
std::vector<std::string> tsharkPayloads(const std::filesystem::path& file) {
  // If tshark cannot be started, the result is empty, so the comparison fails instead of the test
  // crashing.
  auto tshark =
      ChildProcess::spawn({"tshark", "-r", file.string(), "-T", "fields", "-e", "udp.payload"});
  if (!tshark) return {};
  std::string text;
  char chunk[4096];
  // The output is read to end of file before waiting for exit, so tshark is never left blocked on
  // a full pipe.
  for (ssize_t n; (n = ::read(tshark->standardOutput(), chunk, sizeof chunk)) > 0;)
    text.append(chunk, n);
  tshark->waitForExit(std::chrono::seconds(kPatience));
  std::vector<std::string> lines;
  // Splits on newlines; text after the last newline is not kept.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// A live session of the core on the pair's host end, its rows recorded; stopped with the test.
struct PublicCapture {
  std::shared_ptr<NativeNetloomCore> core = NativeNetloomCore::create();
  std::shared_ptr<HostEventLog> log = std::make_shared<HostEventLog>();
  std::shared_ptr<LiveCaptureSessionProviding> session;

  // Rows are rebuilt from all logged events on every check, so the condition always sees the full
  // list in arrival order.
  bool waitForRows(const std::function<bool(const std::vector<PacketSummary>&)>& condition) {
    return log->waitFor([&](const auto& events) { return condition(rowsOf(events)); });
  }
  std::vector<PacketSummary> rows() { return rowsOf(log->all()); }

  // Makes a session on the interface from default options plus the capture filter and stop
  // condition. It installs the event log before start, so the log can see what start reports, and
  // then starts the session.
  bool start(const std::string& interface, const std::string& filter,
             CaptureStopCondition stop = CaptureStopCondition::manual()) {
    auto options = CaptureOptions::defaults(std::nullopt);
    options.captureFilterExpression = filter;
    options.stopCondition = stop;
    auto made = wait<std::shared_ptr<LiveCaptureSessionProviding>>(
        [&](auto done) { core->makeLiveCaptureSession(interface, options, std::move(done)); });
    // Reports the error text and returns false, so callers can wrap the call in ASSERT_TRUE.
    if (!made) {
      ADD_FAILURE() << made.error().message;
      return false;
    }
    session = *made;
    session->setEventHandler(log->handler());
    auto started = wait<void>([&](auto done) { session->start(std::move(done)); });
    if (!started) ADD_FAILURE() << started.error().message;
    return started.has_value();
  }
  // The stop's error text is dropped; only success is returned.
  bool stop() {
    return wait<void>([&](auto done) { session->stop(std::move(done)); }).has_value();
  }
  // Stops only if a session was made; a test that already stopped gets a second stop whose result
  // is ignored.
  ~PublicCapture() {
    if (session) stop();
  }
};

// Declares `why` and the named pair in the calling scope, so it can be used once per test; skips
// with the reason when the pair cannot be made.
#define MAKE_NAMESPACE_OR_SKIP(name)    \
  std::string why;                      \
  auto name = VethNamespace::make(why); \
  if (!name) GTEST_SKIP() << "no veth pair in a namespace: " << why;

TEST(LivePublicSessionNetwork, DisplayFiltersMatchExactlyTheRowsOfTheSentDatagrams) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  PublicCapture capture;
  ASSERT_TRUE(capture.start(veth->hostInterface(), "udp"));
  // 20 datagrams to kPort and 10 to kOtherPort.
  ASSERT_TRUE(veth->sendDatagrams(kPort, 20));
  ASSERT_TRUE(veth->sendDatagrams(kOtherPort, 10));
  // Waits until every datagram of both streams has its row.
  ASSERT_TRUE(capture.waitForRows([](const auto& rows) {
    return idsTo(rows, kPort).size() == 20 && idsTo(rows, kOtherPort).size() == 10;
  }));
  const auto rows = capture.rows();
  std::vector<std::uint64_t> all;
  // Every row identifier in arrival order; this is the batch each filter is evaluated over.
  for (const auto& row : rows) all.push_back(row.id());
  // The sorted identifiers of both streams, which is the expected match for the address case:
  // every datagram was sent to the peer address.
  const auto both = [&] {
    auto ids = idsTo(rows, kPort);
    const auto other = idsTo(rows, kOtherPort);
    ids.insert(ids.end(), other.begin(), other.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }();

  struct Case {
    std::string expression;
    std::vector<std::uint64_t> matching;
  };
  // A new generation for each case, so each evaluation belongs to the filter activated just before
  // it.
  std::uint64_t generation = 0;
  // The last case expects no matches because the capture filter lets only UDP in.
  for (const auto& c :
       {Case{"udp.port == " + std::to_string(kPort), idsTo(rows, kPort)},
        Case{"udp.dstport == " + std::to_string(kOtherPort), idsTo(rows, kOtherPort)},
        Case{"udp && ip.dst == " + veth->peerAddress(), both}, Case{"tcp", {}}}) {
    SCOPED_TRACE(c.expression);
    ++generation;
    std::promise<DisplayFilterValidation> activated;
    capture.session->activateDisplayFilter(
        c.expression, generation,
        [&](DisplayFilterValidation v) { activated.set_value(std::move(v)); });
    // The filter must be applicable before evaluation; otherwise the evaluation would not answer
    // for this expression.
    ASSERT_TRUE(activated.get_future().get().isApplicable());
    auto batch = wait<DisplayFilterMatchBatch>([&](auto done) {
      capture.session->evaluateDisplayFilter(all, generation, std::move(done));
    });
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->generation, generation);
    // Sorted because the expected lists are sorted; the comparison does not depend on the order of
    // the batch's answer.
    auto matching = batch->matchingPacketIDs;
    std::sort(matching.begin(), matching.end());
    EXPECT_EQ(matching, c.matching);
  }
}

// A TCP server in the pair's namespace: takes one connection, reads until the client has sent
// everything, answers `reply` and closes.
class NamespaceServer {
 public:
  // The constructor blocks on the future until the thread reports whether it is listening. That is
  // also why the thread may use veth and listening by reference: both are used only before
  // set_value.
  NamespaceServer(const VethNamespace& veth, std::string reply) {
    std::promise<bool> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([&veth, reply = std::move(reply), &listening, this] {
      // Only this thread enters the namespace; its socket stays there.
      UniqueFd space(
          ::open(("/var/run/netns/" + veth.namespaceName()).c_str(), O_RDONLY | O_CLOEXEC));
      // The listening address is the peer address on kTcpPort.
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(kTcpPort);
      ::inet_pton(AF_INET, veth.peerAddress().c_str(), &address.sin_addr);
      // If the namespace cannot be opened or entered, listener_ stays empty and ok below is false.
      if (space && ::setns(space.get(), CLONE_NEWNET) == 0) {
        listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      }
      const bool ok =
          listener_ &&
          ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(listener_.get(), 1) == 0;
      // Reported before accept, so the constructor returns while the thread waits for the client.
      listening.set_value(ok);
      if (!ok) return;
      // Returns without replying if accept fails, as it does when the destructor shuts the
      // listener down.
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) return;
      char chunk[4096];
      // Reads until the client's half-close makes read return 0. Only then does it reply; the
      // connection closes when the lambda ends, which ends the client's read.
      while (::read(connection.get(), chunk, sizeof chunk) > 0) {
      }
      ::write(connection.get(), reply.data(), reply.size());
    });
    ready_ = ready.get();
  }
  // A connection that never came does not keep the accept waiting.
  ~NamespaceServer() {
    // listener_ was set by the thread before the promise was fulfilled, so it is visible here
    // after ready.get.
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool ready() const { return ready_; }

 private:
  // The server thread; it is joined by the destructor.
  std::thread thread_;
  bool ready_ = false;
  // Written only by the thread, before it fulfils the listening promise.
  UniqueFd listener_;
};

// One connection from the host end: sends `request` in pieces, then reads the answer to its end.
std::optional<std::string> converse(const VethNamespace& veth,
                                    const std::vector<std::string>& request) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kTcpPort);
  ::inet_pton(AF_INET, veth.peerAddress().c_str(), &to.sin_addr);
  // Returns nullopt if the socket could not be made or the connection was refused.
  if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return std::nullopt;
  // A short write of any piece also returns nullopt; the half-close after the pieces ends the
  // server's read loop.
  for (const auto& piece : request)
    if (::write(socket.get(), piece.data(), piece.size()) != static_cast<ssize_t>(piece.size()))
      return std::nullopt;
  ::shutdown(socket.get(), SHUT_WR);
  std::string answer;
  char chunk[4096];
  // Reads until the server closes the connection.
  for (ssize_t n; (n = ::read(socket.get(), chunk, sizeof chunk)) > 0;) answer.append(chunk, n);
  return answer;
}

// True when any row from sourcePort has flags text containing "FIN".
bool hasFin(const std::vector<PacketSummary>& rows, std::uint16_t sourcePort) {
  return std::any_of(rows.begin(), rows.end(), [&](const PacketSummary& row) {
    return row.endpoints().source.port == sourcePort && row.tcpFlags() &&
           row.tcpFlags()->find("FIN") != std::string::npos;
  });
}

TEST(LivePublicSessionNetwork, FollowingATcpConnectionGivesBackWhatEachSideSent) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  PublicCapture capture;
  // The capture filter keeps only this conversation's port, so every row belongs to the
  // connection.
  ASSERT_TRUE(capture.start(veth->hostInterface(), "tcp port " + std::to_string(kTcpPort)));
  // Sent in three writes, with 3000 bytes in the middle; `sent` below is their concatenation.
  const std::vector<std::string> request = {"GET /first HTTP/1.0\r\n", std::string(3000, 'q'),
                                            "\r\n\r\n"};
  const std::string reply = "reply from the namespace " + std::string(5000, 'r');
  std::optional<std::string> answer;
  {
    // The server lives in its own block, so its thread is joined before the answer is checked.
    NamespaceServer server(*veth, reply);
    ASSERT_TRUE(server.ready());
    answer = converse(*veth, request);
  }
  ASSERT_EQ(answer, reply);
  std::string sent;
  for (const auto& piece : request) sent += piece;
  // Waits until both sides' FINs have rows: the server's from kTcpPort and the client's from the
  // source port of the first row sent to kTcpPort.
  ASSERT_TRUE(capture.waitForRows([](const auto& rows) {
    const auto client = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
      return r.endpoints().destination.port == kTcpPort;
    });
    return client != rows.end() && hasFin(rows, kTcpPort) &&
           hasFin(rows, *client->endpoints().source.port);
  }));
  // The first row belongs to the only captured connection, so its identifier selects the stream.
  const auto first = capture.rows().front().id();

  // While the capture runs, and again once it has stopped.
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "stopped");
    if (!running) {
      // The second pass runs after the stop.
      ASSERT_TRUE(capture.stop());
    }
    auto followed = wait<FollowStream>([&](auto done) {
      capture.session->followStream(first, FollowStreamProtocol::tcp, std::move(done));
    });
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->server.port, kTcpPort);
    EXPECT_FALSE(followed->isTruncated);
    // Each direction's records are joined in order, so the pieces must concatenate to exactly what
    // that side wrote.
    std::map<FollowStreamDirection, std::string> bytes;
    for (const auto& record : followed->records)
      bytes[record.direction].append(record.data.begin(), record.data.end());
    EXPECT_EQ(bytes[FollowStreamDirection::clientToServer], sent);
    EXPECT_EQ(bytes[FollowStreamDirection::serverToClient], reply);
    EXPECT_EQ(followed->clientByteCount, static_cast<std::int64_t>(sent.size()));
    EXPECT_EQ(followed->serverByteCount, static_cast<std::int64_t>(reply.size()));
    ASSERT_FALSE(followed->records.empty());
    // The client spoke first, so the first record is client to server.
    EXPECT_EQ(followed->records.front().direction, FollowStreamDirection::clientToServer);
  }
}

TEST(LivePublicSessionNetwork, ExportsDuringAndAfterTheCaptureReadBackAsWhatWasSent) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  PublicCapture capture;
  // Only datagrams to kPort are captured, so the export holds exactly the sent datagrams.
  ASSERT_TRUE(capture.start(veth->hostInterface(), "udp dst port " + std::to_string(kPort)));
  constexpr std::size_t kCount = 40;
  constexpr std::size_t kSize = 300;
  ASSERT_TRUE(veth->sendDatagrams(kPort, kCount, kSize));
  ASSERT_TRUE(
      capture.waitForRows([](const auto& rows) { return idsTo(rows, kPort).size() == kCount; }));
  std::vector<std::string> expected;
  // The expected payloads in send order, in the hex form tsharkPayloads returns.
  for (std::size_t i = 0; i < kCount; ++i) expected.push_back(hex(datagramPayload(i, kSize)));
  const auto ids = idsTo(capture.rows(), kPort);
  // The process id keeps concurrent test runs from sharing a folder.
  const auto folder = std::filesystem::temp_directory_path() /
                      ("netloom-live-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  struct Case {
    bool running;
    CaptureFileFormat format;
    const char* name;
  };
  // Two formats while running, then pcapng after the stop.
  for (const auto& c : {Case{true, CaptureFileFormat::pcapng, "running.pcapng"},
                        Case{true, CaptureFileFormat::pcap, "running.pcap"},
                        Case{false, CaptureFileFormat::pcapng, "stopped.pcapng"}}) {
    SCOPED_TRACE(c.name);
    if (!c.running) {
      ASSERT_TRUE(capture.stop());
    }
    const auto file = folder / c.name;
    auto exported = wait<void>([&](auto done) {
      capture.session->exportPackets(ids, FileURL{file}, c.format, std::move(done));
    });
    ASSERT_TRUE(exported) << exported.error().message;
    EXPECT_EQ(tsharkPayloads(file), expected);
  }
  std::filesystem::remove_all(folder);
}

// MARK: - Floods

// Far more datagrams than the rows can keep pace with, sent as fast as the pair takes them.
constexpr std::size_t kFlood = 12'000;
// The payload size of each flood datagram.
constexpr std::size_t kFloodPayload = 200;
// Waits that cover a whole backlog's rows, under ThreadSanitizer too; a bound on a hang only.
constexpr std::chrono::seconds kBacklogPatience{120};

// Matches a state change by its message text.
bool hasPhase(const std::vector<PacketIngestEventResult>& events, const std::string& message) {
  return std::any_of(events.begin(), events.end(), [&](const auto& event) {
    const auto* state = event ? std::get_if<PacketIngestEvent::LiveStateChanged>(&event->payload) : nullptr;
    return state && state->message == message;
  });
}

// Identifiers 1 to count; oneTo(3) is {1, 2, 3}.
std::vector<std::uint64_t> oneTo(std::size_t count) {
  std::vector<std::uint64_t> ids(count);
  std::iota(ids.begin(), ids.end(), 1);
  return ids;
}

// Exports every packet the capture may hold and reads the file back through tshark.
std::vector<std::string> exportedPayloads(PublicCapture& capture, const std::filesystem::path& file,
                                          std::size_t mostPackets) {
  // Callers pass more identifiers than the capture can hold and expect only the stored packets
  // back in the file.
  auto exported = wait<void>([&](auto done) {
    capture.session->exportPackets(oneTo(mostPackets), FileURL{file}, CaptureFileFormat::pcap, std::move(done));
  });
  // EXPECT rather than ASSERT, since the function returns a value; tsharkPayloads then gives
  // whatever the file holds.
  EXPECT_TRUE(exported) << exported.error().message;
  return tsharkPayloads(file);
}

std::vector<std::uint64_t> idsOf(const std::vector<PacketSummary>& rows) {
  std::vector<std::uint64_t> ids;
  for (const auto& row : rows) ids.push_back(row.id());
  return ids;
}

// Each limit runs three rounds, each with a fresh capture.
TEST(LivePublicSessionNetwork, APacketCountStopHoldsExactlyItsLimitUnderAFlood) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  const auto folder = std::filesystem::temp_directory_path() /
                      ("netloom-live-limit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::string stream = "flood-stream";
  // Limits 1, 100 and 1000; with limit 1 nothing is attached.
  for (const std::size_t limit : {1, 100, 1000}) {
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", round " + std::to_string(round));
      PublicCapture capture;
      ASSERT_TRUE(capture.start(veth->hostInterface(), "udp", CaptureStopCondition::packetCount(limit)));
      // An attached pcap stream brings half the limit before the flood, and counts as much.
      const std::size_t attached = limit / 2;
      // The stream is a pcap header followed by one record per attached payload, all written
      // before the attach.
      Pipe pipe;
      auto bytes = pcapHeader();
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < attached; ++i) {
        const auto payload = "attached " + std::to_string(i);
        const auto record = pcapRecord(udpFrame(7, 8, payload), 1000);
        bytes.insert(bytes.end(), record.begin(), record.end());
        expected.push_back(hex(payload));
      }
      pipe.write(bytes);
      ASSERT_TRUE(wait<void>([&](auto done) {
        capture.session->attachPacketStream(stream, std::move(pipe.readEnd), std::move(done));
      }));
      // The attached packets get their rows before the flood starts.
      ASSERT_TRUE(capture.waitForRows([&](const auto& rows) { return rows.size() == attached; }));

      ASSERT_TRUE(veth->sendDatagrams(kPort, kFlood, kFloodPayload));
      ASSERT_TRUE(capture.log->waitFor([](const auto& events) { return hasPhase(events, "Capture stopped."); },
                                       kBacklogPatience));
      const auto events = capture.log->all();
      // The stop message names the limit.
      const std::string message = "Capture stopped after reaching " + std::to_string(limit) + " packets.";
      EXPECT_TRUE(hasPhase(events, message));

      const auto rows = rowsOf(events);
      // Exactly identifiers 1 to limit have rows: none past the limit under the flood.
      EXPECT_EQ(idsOf(rows), oneTo(limit));
      // The attached packets are told apart by their interface identifier, which is the stream
      // name.
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return r.interfaceID() == stream; }),
                static_cast<std::ptrdiff_t>(attached));
      // The flood fills what the stream left of the limit, in send order; with limit 100 that is
      // 50 attached then datagrams 0 to 49.
      for (std::size_t i = 0; i < limit - attached; ++i) expected.push_back(hex(datagramPayload(i, kFloodPayload)));
      EXPECT_EQ(exportedPayloads(capture, folder / "limit.pcap", limit + kFlood), expected);
    }
  }
  std::filesystem::remove_all(folder);
}

// The rows of one phase of the capture and the batches that brought them.
struct PhaseDelivery {
  std::size_t rows = 0;
  std::size_t batches = 0;
};

// Pauses in the middle of a flood, then stops, and checks how the rows made after the pause are
// delivered.
TEST(LivePublicSessionNetwork, AFloodsBacklogComesInWholeBatchesWhilePausedAndStopping) {
  MAKE_NAMESPACE_OR_SKIP(veth);
  PublicCapture capture;
  ASSERT_TRUE(capture.start(veth->hostInterface(), "udp dst port " + std::to_string(kPort)));
  ASSERT_TRUE(veth->sendDatagrams(kPort, kFlood, kFloodPayload));
  ASSERT_TRUE(wait<void>([&](auto done) { capture.session->pause(std::move(done)); }));
  // The pause reported what was stored; the rows not yet made are the backlog. A quarter of it
  // arrives while paused, the rest usually while stopping.
  const auto health = wait<CaptureHealthSnapshot>([&](auto done) {
    // The wrapper moves the one-shot callback into a mutable lambda, so it can be called with the
    // snapshot.
    capture.session->healthSnapshot([done = std::move(done)](CaptureHealthSnapshot h) mutable { done(std::move(h)); });
  });
  const auto rowsAtPause = capture.rows().size();
  // The reader may not have stored much of the flood yet, or the rows kept pace with it (a loaded
  // machine, ThreadSanitizer): nothing is then left to arrive while paused.
  if (health->packetsReceived < rowsAtPause + 256) {
    GTEST_SKIP() << "no backlog at the pause: " << health->packetsReceived << " stored, "
                 << rowsAtPause << " rows";
  }
  // Packets stored but without rows at the pause; for example, 5000 stored and 1000 rows give a
  // backlog of 4000.
  const auto backlog = health->packetsReceived - rowsAtPause;
  // At least a quarter of the backlog must arrive before the stop.
  ASSERT_TRUE(capture.waitForRows([&](const auto& rows) { return rows.size() >= rowsAtPause + backlog / 4; }));
  ASSERT_TRUE(capture.stop());
  ASSERT_TRUE(capture.log->waitFor([](const auto& events) { return hasPhase(events, "Capture stopped."); },
                                   kBacklogPatience));

  const auto events = capture.log->all();
  std::map<LiveCaptureSessionPhase, PhaseDelivery> byPhase;
  // Batches before the first state change are counted as running.
  auto phase = LiveCaptureSessionPhase::running;
  for (const auto& event : events) {
    ASSERT_TRUE(event);
    // Each state change moves the tally to its phase; each batch after it adds its rows and one
    // batch count.
    if (const auto* state = std::get_if<PacketIngestEvent::LiveStateChanged>(&event->payload)) {
      phase = state->phase;
    } else if (const auto* batch = std::get_if<PacketIngestEvent::PacketBatch>(&event->payload)) {
      byPhase[phase].rows += batch->summaries.size();
      ++byPhase[phase].batches;
    }
  }
  // The quarter waited for above arrived while paused.
  EXPECT_GE(byPhase[LiveCaptureSessionPhase::paused].rows, backlog / 4);
  // Whether rows are still being made when the stop begins depends on how fast this machine makes
  // them; those that are come in whole batches too (the road tests hold a backlog for a stop).
  for (const auto& [when, delivery] : byPhase) {
    SCOPED_TRACE("phase " + std::to_string(static_cast<int>(when)));
    // At most two batches per 256 rows, plus three; for example, 1000 rows allow 2 * 3 + 3 = 9
    // batches.
    EXPECT_LE(delivery.batches, 2 * (delivery.rows / 256) + 3) << delivery.rows << " rows";
  }

  // Every packet stored has exactly one row, in packet order.
  const auto rows = rowsOf(events);
  // Rows are numbered 1 to n without gaps or repeats.
  EXPECT_EQ(idsOf(rows), oneTo(rows.size()));
  const auto folder = std::filesystem::temp_directory_path() /
                      ("netloom-live-backlog-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Asking for every flood identifier exports only the stored packets, one per row.
  EXPECT_EQ(exportedPayloads(capture, folder / "backlog.pcap", kFlood).size(), rows.size());
  std::filesystem::remove_all(folder);
}

}  // namespace
