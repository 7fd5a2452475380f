#pragma once

// Fixtures for the engine's offline tests, and the tshark oracle through the dissection tests'
// helpers. The framework keeps its Wireshark settings and logs under XDG_DATA_HOME: every engine
// test binary points it at a private temporary directory before any test runs.

#include <string>

#include "Vantler/Model/FileURL.hpp"
#include "tests/Dissection/DissectionTestSupport.hpp"

namespace netloom::test {

// "applayers/dns.pcap" and the like, under tests/fixtures.
inline std::string fixtureFile(const std::string& relative) {
  std::string path(NETLOOM_FIXTURES_DIR "/");
  path += relative;
  return path;
}

inline vantler::FileURL fixtureURL(const std::string& relative) {
  return *vantler::FileURL::fromPath(fixtureFile(relative));
}

// tshark -2 -n rows of a fixture under tests/fixtures; `extra` adds options.
inline std::vector<OracleRow> tsharkFixtureRows(const std::string& relative,
                                                const std::string& extra = "") {
  return tsharkRows("../" + relative, "-2 -n " + extra);
}

// The private data home of this test process.
const std::string& engineDataHome();

}  // namespace netloom::test
