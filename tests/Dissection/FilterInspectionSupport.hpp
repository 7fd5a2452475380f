#pragma once

// The wrapper over the bridge for the display-filter and inspection tests: one session per
// fixture, both passes run, and tshark's answers to compare with.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Vantler/Dissection/WiresharkEpanSession.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {

inline vantler::WiresharkRuntimeConfiguration wrapperConfiguration() {
  return {configurationDirectory() + "/wrapper"};
}

inline std::shared_ptr<vantler::WiresharkCriticalExceptionLogger> wrapperLogger() {
  return std::make_shared<vantler::WiresharkCriticalExceptionLogger>(
      configurationDirectory() + "/wrapper", vantler::BundleInfo{}, "test", "test",
      [] { return vantler::Date{0}; });
}

// A wrapper session that has observed every packet of the fixture (identifiers 1...n).
inline std::shared_ptr<vantler::WiresharkEpanSession> firstPassSession(
    const std::vector<FixturePacket>& packets) {
  auto session = vantler::WiresharkEpanSession::create(
      false, vantler::WiresharkEpanSessionKind::ordinary, wrapperLogger(), wrapperConfiguration());
  if (!session) return nullptr;
  for (std::size_t i = 0; i < packets.size(); ++i)
    if (!(*session)->observePacket(recordFor(packets[i], i + 1))) return nullptr;
  if (!(*session)->finishFirstPass()) return nullptr;
  return *session;
}

inline std::string keyLogOption() {
  return "-o 'tls.keylog_file:" + fixturePath("tls-keylog.txt") + "'";
}

// Frame numbers that `tshark -2 -n -Y expression` shows.
inline std::vector<std::uint64_t> tsharkMatches(const std::string& fixture,
                                                const std::string& expression,
                                                const std::string& options) {
  std::istringstream lines(runCommand("tshark -2 -n " + options + " -r '" + fixturePath(fixture) +
                                      "' -Y '" + expression + "' -T fields -e frame.number"));
  std::vector<std::uint64_t> frames;
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) frames.push_back(std::stoull(line));
  return frames;
}

}  // namespace netloom::test
