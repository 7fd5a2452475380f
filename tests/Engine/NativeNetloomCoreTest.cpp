/*
 * Exercises NativeNetloomCore's asynchronous calls, each answered through an Answer whose get
 * blocks until the callback fires, along with the descriptor builders of InterfaceEnumeration.
 * Interface listing, capture-filter checks, summary loading and options checks are compared with
 * fixed expectations or with tshark's rows. One test reruns a normally skipped companion test in a
 * fresh process, passing the file through an environment variable. That way the memory that
 * opening a non-capture file costs can be read from that process's own /proc figures.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Vantler/Engine/InterfaceEnumeration.hpp"
#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "Vantler/Model/DescriptorConversions.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;

TEST(NativeNetloomCore, SupportedOfflineFormats) {
  // Order matters: pcap comes before pcapng, and the names list matches the formats entry for
  // entry.
  EXPECT_EQ(NativeNetloomCore::create()->supportedOfflineFormats(),
            (std::vector<CaptureFileFormat>{CaptureFileFormat::pcap, CaptureFileFormat::pcapng}));
  EXPECT_EQ(supportedOfflineFormatNames(), (std::vector<std::string>{"pcap", "pcapng"}));
}

TEST(NativeNetloomCore, ListsTheLoopbackInterfaceOnTheWorkerQueue) {
  auto core = NativeNetloomCore::create();
  Answer<std::pair<std::thread::id, CoreResult<std::vector<CaptureInterfaceSummary>>>> listed;
  // The callback records the thread it runs on, so the test can check that the answer comes from
  // the worker queue and not from the caller's thread.
  core->listInterfaces([promise = listed.promise](auto result) {
    promise->set_value({std::this_thread::get_id(), std::move(result)});
  });
  auto [thread, interfaces] = listed.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message;
  const auto lo = std::find_if(interfaces->begin(), interfaces->end(),
                               [](const auto& summary) { return summary.id == "lo"; });
  ASSERT_NE(lo, interfaces->end());
  // Besides containing lo, the whole list must already be in interfaceOrdering order.
  EXPECT_TRUE(std::is_sorted(interfaces->begin(), interfaces->end(), interfaceOrdering));
}

TEST(InterfaceEnumeration, DescriptorsFromAddressEntries) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
  // The scope id does not show up in the address text: the expected value stays plain fe80::1.
  v6.sin6_scope_id = 3;
  sockaddr link{};
  link.sa_family = AF_PACKET;

  // IFF_UP alone makes eth7 available and able to go promiscuous. The AF_PACKET entry yields no
  // address text, so three entries give two addresses, kept in input order.
  InterfaceBuilder up{"eth7", IFF_UP, {makeAddressDescriptor(reinterpret_cast<sockaddr*>(&v4)),
                                       makeAddressDescriptor(reinterpret_cast<sockaddr*>(&v6)),
                                       makeAddressDescriptor(&link)}};
  const auto eth = makeInterfaceDescriptor(up);
  EXPECT_EQ(eth->identifier, "eth7");
  EXPECT_EQ(eth->displayName, "eth7");
  EXPECT_EQ(eth->availability, VNTLNativeInterfaceAvailability::available);
  EXPECT_FALSE(eth->availabilityReason.has_value());
  EXPECT_EQ(eth->linkType, VNTLNativeLinkType::ethernet);
  ASSERT_EQ(eth->addresses.size(), 2u);  // the link-layer entry has no text
  EXPECT_EQ(eth->addresses[0]->value, "192.0.2.7");
  EXPECT_EQ(eth->addresses[0]->family, VNTLNativeAddressFamily::ipv4);
  EXPECT_EQ(eth->addresses[1]->value, "fe80::1");
  EXPECT_EQ(eth->addresses[1]->family, VNTLNativeAddressFamily::ipv6);
  EXPECT_TRUE(eth->supportsPromiscuousMode);
  EXPECT_TRUE(eth->canCapture);

  // With flags 0 the interface is down: it is unavailable with a reason and not promiscuous, yet
  // canCapture stays true. Loopback here comes from the lo prefix of the name alone.
  const auto down = makeInterfaceDescriptor({"lo9", 0, {makeAddressDescriptor(&link)}});
  EXPECT_TRUE(down->loopback) << "a name starting with lo is loopback";
  EXPECT_EQ(down->linkType, VNTLNativeLinkType::loopback);
  EXPECT_FALSE(down->supportsPromiscuousMode);
  EXPECT_EQ(down->availability, VNTLNativeInterfaceAvailability::unavailable);
  EXPECT_EQ(down->availabilityReason, "The interface is currently down.");
  EXPECT_TRUE(down->addresses.empty());
  EXPECT_TRUE(down->canCapture);

  // Here loopback comes from the IFF_LOOPBACK flag, on a name with no lo prefix.
  EXPECT_TRUE(makeInterfaceDescriptor({"dummy0", IFF_UP | IFF_LOOPBACK, {}})->loopback);
}

TEST(NativeNetloomCore, CaptureFilterValidation) {
  struct Case {
    std::string expression;
    CaptureFilterValidation::Disposition disposition;
    std::optional<std::string> normalized;
    std::optional<std::string> messageStart;
  };
  using D = CaptureFilterValidation::Disposition;
  // Whitespace is trimmed before checking. Input that is empty after trimming gets no normalized
  // expression. A syntax error still reports the trimmed text, with a message starting with the
  // libpcap prefix.
  const std::vector<Case> cases = {
      {"  tcp port 80  ", D::valid, "tcp port 80", std::nullopt},
      {"   \n", D::invalid, std::nullopt, "Capture filters cannot be empty."},
      {"", D::invalid, std::nullopt, "Capture filters cannot be empty."},
      {"tcp portt 80", D::invalid, "tcp portt 80", "Invalid libpcap syntax: "},
  };
  auto core = NativeNetloomCore::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expression);
    Answer<CaptureFilterValidation> answer;
    core->validateCaptureFilter(c.expression, answer.callback());
    const auto validation = answer.get();
    EXPECT_EQ(validation.disposition, c.disposition);
    EXPECT_EQ(validation.normalizedExpression, c.normalized);
    if (c.messageStart) {
      ASSERT_TRUE(validation.message.has_value());
      EXPECT_TRUE(validation.message->starts_with(*c.messageStart)) << *validation.message;
    } else {
      EXPECT_FALSE(validation.message.has_value());
    }
  }
}

TEST(NativeNetloomCore, LoadPacketSummariesAnswersWithTheRowsOrTheFailure) {
  auto core = NativeNetloomCore::create();
  Answer<CoreResult<PacketSummaryArray>> rows;
  core->loadPacketSummaries(fixtureURL("applayers/http.pcap"), rows.callback());
  const auto loaded = rows.get();
  ASSERT_TRUE(loaded.has_value());
  // The row count must equal tshark's for the same fixture.
  EXPECT_EQ(loaded->size(), tsharkFixtureRows("applayers/http.pcap").size());

  Answer<CoreResult<PacketSummaryArray>> missing;
  core->loadPacketSummaries(fixtureURL("applayers/no-such-file.pcap"), missing.callback());
  const auto failed = missing.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, NetloomCoreError::Code::offlineFileOpenFailed);
  // The message names only the file's last path component, not its full path.
  EXPECT_EQ(failed.error().message, "Netloom could not read no-such-file.pcap.");
}

constexpr const char* kOpenInFreshProcess = "NETLOOM_OPEN_IN_FRESH_PROCESS";

// Returns the number after `field` in /proc/self/status, in kB; stoull skips the leading spaces
// and stops at " kB". Returns 0 when the field is absent.
std::uint64_t statusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field)) return std::stoull(line.substr(std::strlen(field)));
  return 0;
}

// Run by the test below in a process of its own: opens the file it is given and reports the
// error and how much the process grew at its peak.
TEST(NativeNetloomCore, OpensTheFileItIsGiven) {
  const char* path = std::getenv(kOpenInFreshProcess);
  // Only the companion test sets this variable, so a normal run skips and the open never happens
  // in the suite's own process.
  if (path == nullptr) GTEST_SKIP() << "run by AFileThatIsNoCaptureFailsWithoutStartingLibwireshark";
  // VmRSS taken before the core exists is the baseline. VmHWM read afterwards is the peak resident
  // size, so their difference is the peak growth.
  const auto before = statusKilobytes("VmRSS:");
  auto core = NativeNetloomCore::create();
  Answer<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>> opened;
  core->openOfflineCaptureDocument(*FileURL::fromPath(path), opened.callback());
  const auto document = opened.get();
  std::printf("error: %s\n", document ? "none" : document.error().message.c_str());
  // Dividing kB by 1024 gives whole MB, truncated: a baseline of 20000 kB and a peak of 45600 kB
  // print "grown: 25".
  std::printf("grown: %llu\n",
              static_cast<unsigned long long>(statusKilobytes("VmHWM:") - before) / 1024);
}

// libwireshark's start costs about half a second and 120 MB: a file that is no capture fails
// before it, from its first bytes.
TEST(NativeNetloomCore, AFileThatIsNoCaptureFailsWithoutStartingLibwireshark) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory hides what the start costs";
#endif
  const auto directory = std::filesystem::temp_directory_path() /
                         ("netloom-not-a-capture-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const auto file = directory / "notes.pcap";
  // 1000 'x' bytes behind a .pcap name: the extension says capture, but the first bytes do not.
  std::ofstream(file) << std::string(1000, 'x');
  const auto run = runTestInFreshProcess("NativeNetloomCore.OpensTheFileItIsGiven",
                                         kOpenInFreshProcess, file.string());
  const std::string& output = run.output;
  std::filesystem::remove_all(directory);
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << output;
  // The child must have reported a failure, not "error: none".
  EXPECT_EQ(output.find("error: none"), std::string::npos) << output;
  const auto grown = output.find("grown: ");
  ASSERT_NE(grown, std::string::npos) << output;
  // The 7 skips "grown: ". The child must have grown by under 30 MB, far below libwireshark's
  // start.
  EXPECT_LT(std::stoull(output.substr(grown + 7)), 30u) << output;
}

TEST(NativeNetloomCore, CaptureOptionsAreNormalisedThenValidated) {
  auto core = NativeNetloomCore::create();
  CaptureOptions options = CaptureOptions::defaults(std::nullopt);
  options.captureFilterExpression = "   ";
  // A filter of only spaces is normalised to no filter at all, not rejected as empty.
  const auto validated = core->validateCaptureOptions(options, std::nullopt);
  ASSERT_TRUE(validated.has_value());
  EXPECT_FALSE(validated->captureFilterExpression.has_value());
}

}  // namespace
}  // namespace netloom::test
