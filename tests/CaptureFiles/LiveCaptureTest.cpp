// Live capture on the loopback interface; skipped where this process may not capture.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/LibpcapCapture.hpp"

using namespace vantler;
using netloom::platform::UniqueFd;
using Clock = std::chrono::steady_clock;

namespace {

// The name of the Linux loopback device.
constexpr const char* kLoopback = "lo";

// Fills the options descriptor positionally. Only the filter, snapshot length and read timeout
// vary; every other field has the fixed value shown, including 4 * 1024 * 1024 in the third
// position.
VNTLNativeCaptureOptionsDescriptor options(std::optional<std::string> filter,
                                           std::int64_t snapshotLength,
                                           std::int64_t timeoutMilliseconds) {
  return {false, snapshotLength, 4 * 1024 * 1024, timeoutMilliseconds, std::move(filter), "manual",
          0,     "disabled",     std::nullopt,    std::nullopt,        std::nullopt,      0,
          0};
}

// Defaults to a 65535-byte snapshot and a 100 ms read timeout.
VNTLNativeCaptureOptionsDescriptor options(std::optional<std::string> filter,
                                           std::int64_t timeoutMilliseconds = 100) {
  return options(std::move(filter), 65535, timeoutMilliseconds);
}

// Why live capture cannot run here, or nothing when it can.
std::optional<std::string> captureUnavailable() {
  // Opens lo with no filter as a probe. Any open failure becomes the reason the capture tests are
  // skipped.
  auto handle = openLiveCaptureHandle(kLoopback, options(std::nullopt));
  if (handle) return std::nullopt;
  return handle.error().localizedDescription;
}

// GTEST_SKIP returns from the enclosing function, so this macro only skips when used directly in a
// test body.
#define SKIP_WITHOUT_CAPTURE()                                              \
  if (const auto reason = captureUnavailable()) {                           \
    GTEST_SKIP() << "live capture on lo is not possible here: " << *reason; \
  }

struct UdpSocket {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  std::uint16_t port = 0;
  UdpSocket() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // `size` is both the input and output length for `getsockname`. A failed bind or lookup
    // throws, and gtest reports that as a test failure.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot bind a loopback UDP socket");
    }
    port = ntohs(address.sin_port);
  }
  // A failed ASSERT_EQ here returns only from `sendTo`, but the failure is still recorded for the
  // test.
  void sendTo(std::uint16_t to, const std::string& payload) const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(to);
    ASSERT_EQ(::sendto(fd.get(), payload.data(), payload.size(), 0,
                       reinterpret_cast<sockaddr*>(&address), sizeof address),
              static_cast<ssize_t>(payload.size()));
  }
};

// Repeats `readNextPacket` while it reports a timeout, returning the first packet, stop or
// failure. The deadline is checked only after a read returns, so the wait can exceed `limit` by up
// to one read timeout.
LibpcapPacketReadResult readUntilNotTimeout(pcap_t* handle, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto result = readNextPacket(handle);
    if (!result.isTimeout() || Clock::now() > deadline) return result;
  }
}

TEST(LiveCapture, KernelFilterDeliversExactlyTheMatchingDatagram) {
  SKIP_WITHOUT_CAPTURE();
  UdpSocket wanted;
  UdpSocket other;
  auto handle =
      openLiveCaptureHandle(kLoopback, options("udp port " + std::to_string(wanted.port)));
  ASSERT_TRUE(handle.has_value()) << handle.error().localizedDescription;
  // On Linux, libpcap reports lo as Ethernet, which the frame-length arithmetic below relies on.
  EXPECT_EQ(pcap_datalink(handle->get()), DLT_EN10MB);

  // Datagrams to the other port come between and after: none may pass. On Linux a read
  // time-out does not expire without traffic, so the last datagram marks the end instead.
  const std::string payload = "netloom live capture " + std::to_string(::getpid());
  // `other` sends to its own port, which the filter must drop.
  other.sendTo(other.port, "not this one");
  // The filter is "udp port" on `wanted`, so a datagram with that destination passes whatever its
  // source port.
  other.sendTo(wanted.port, payload);
  other.sendTo(other.port, "nor this one");
  other.sendTo(wanted.port, "end");

  const auto first = readUntilNotTimeout(handle->get(), std::chrono::seconds(20));
  ASSERT_TRUE(first.isPacket());
  const auto& packet = std::get<LibpcapPacketReadResult::Packet>(first.value);
  // 14 bytes of Ethernet, 20 of IPv4 without options and 8 of UDP precede the payload. The 65535
  // snapshot keeps all of it, so `caplen` equals `len`.
  const std::size_t frameLength = 14 + 20 + 8 + payload.size();
  EXPECT_EQ(packet.header.caplen, frameLength);
  EXPECT_EQ(packet.header.len, frameLength);
  ASSERT_EQ(packet.bytes.size(), frameLength);
  EXPECT_EQ(std::string(packet.bytes.end() - static_cast<std::ptrdiff_t>(payload.size()),
                        packet.bytes.end()),
            payload);

  // The next packet delivered must be "end", proving the "nor this one" datagram in between was
  // filtered out.
  const auto second = readUntilNotTimeout(handle->get(), std::chrono::seconds(20));
  ASSERT_TRUE(second.isPacket());
  const auto& end = std::get<LibpcapPacketReadResult::Packet>(second.value).bytes;
  EXPECT_EQ(std::string(end.end() - 3, end.end()), "end");
}

TEST(LiveCapture, BreakingABlockedReadReturnsStoppedAtOnce) {
  SKIP_WITHOUT_CAPTURE();
  UdpSocket silent;
  // A 60-second read timeout ensures that only the break, not a timeout, can end the read quickly.
  auto handle = openLiveCaptureHandle(
      kLoopback, options("udp port " + std::to_string(silent.port), /*timeout=*/60000));
  ASSERT_TRUE(handle.has_value()) << handle.error().localizedDescription;
  // Set by the reader so the main thread does not break before the reader thread is running.
  std::atomic<bool> reading{false};
  LibpcapPacketReadResult result{LibpcapPacketReadResult::Timeout{}};
  Clock::time_point returned;
  std::thread reader([&] {
    reading = true;
    // The 120-second limit is far beyond the 100 ms bound checked below, so a timely return can
    // only come from the break.
    result = readUntilNotTimeout(handle->get(), std::chrono::seconds(120));
    returned = Clock::now();
  });
  while (!reading) std::this_thread::yield();
  // Let the reader reach its wait; the break must work whether it has or not.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto breakAt = Clock::now();
  // `pcap_breakloop` is called from another thread, after which the blocked read reports stopped.
  pcap_breakloop(handle->get());
  reader.join();
  EXPECT_TRUE(result.isStopped());
  EXPECT_LT(returned - breakAt, std::chrono::milliseconds(100));
}

TEST(LiveCapture, SnapshotLengthAndTimeoutBelowOneBecomeOne) {
  SKIP_WITHOUT_CAPTURE();
  // A snapshot length and a timeout of 0 are both raised to 1; only the snapshot length can be
  // observed through `pcap_snapshot`.
  auto handle = openLiveCaptureHandle(kLoopback, options(std::nullopt, 0, 0));
  ASSERT_TRUE(handle.has_value()) << handle.error().localizedDescription;
  EXPECT_EQ(pcap_snapshot(handle->get()), 1);
}

TEST(LiveCapture, OpenFailuresNameTheDeviceAndTheirKind) {
  SKIP_WITHOUT_CAPTURE();
  struct Case {
    const char* what;
    std::string device;
    std::optional<std::string> filter;
    std::int64_t code;
    std::string messagePrefix;
  };
  // The cases pair code 1003 with a device that cannot be opened, and 1010 with a filter that does
  // not compile or contains a NUL.
  const std::vector<Case> cases = {
      {"no such device", "netloom-none0", std::nullopt, 1003,
       "libpcap could not open netloom-none0: "},
      {"filter does not compile", kLoopback, "udp port", 1010, "Invalid libpcap syntax: "},
      {"filter with a NUL", kLoopback, std::string("udp\0tcp", 7), 1010,
       "Invalid libpcap syntax: the capture filter contains a NUL character."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handle = openLiveCaptureHandle(c.device, options(c.filter));
    ASSERT_FALSE(handle.has_value());
    EXPECT_EQ(handle.error().code, c.code);
    // `rfind(prefix, 0) == 0` holds only when the message starts with the prefix.
    EXPECT_EQ(handle.error().localizedDescription.rfind(c.messagePrefix, 0), 0u)
        << handle.error().localizedDescription;
    // The check requires the message to be at least as long as the prefix. The NUL case's message
    // equals its prefix exactly, so that case passes.
    EXPECT_GT(handle.error().localizedDescription.size(), c.messagePrefix.size() - 1);
  }
  // An empty filter installs nothing.
  auto unfiltered = openLiveCaptureHandle(kLoopback, options(std::string()));
  // An empty filter string opens like no filter, with no compile error.
  EXPECT_TRUE(unfiltered.has_value());
}

// Without capabilities the failure says which ones capturing needs.
TEST(LiveCapture, PermissionFailureNamesTheCapabilities) {
  SKIP_WITHOUT_CAPTURE();
  // The pipe carries the child's open result or error text to the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forking confines the dropped capabilities to the child, leaving this process able to run the
  // other tests.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // A pid of 0 targets the calling thread. Version 3 takes two data structs, which are zeroed
    // here to clear every capability set.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    // Exit status 2 marks a failed `capset`, which the parent's status check then reports.
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
    auto handle = openLiveCaptureHandle(kLoopback, options(std::nullopt));
    const std::string message =
        handle ? std::string("opened") : handle.error().localizedDescription;
    [[maybe_unused]] auto written = ::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[512];
  // The parent closed its write end, so reading reaches end-of-file once the child exits.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit status 0 confirms the capabilities were actually dropped before the open was tried.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(message.rfind("libpcap could not open lo: ", 0), 0u) << message;
  EXPECT_NE(message.find("Capturing needs CAP_NET_RAW and CAP_NET_ADMIN."), std::string::npos)
      << message;
}

}  // namespace
