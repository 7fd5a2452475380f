/*
 * Checks the module's self-description against the build: the implementation sentence, an empty
 * pinned commit, a vendored Wireshark header folder that holds ws_version.h, and, when tshark is
 * installed, a version banner that mentions the pinned tag as "(Git <tag> ".
 */
#include "Vantler/Model/VantlerModule.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace vantler {
namespace {

// The release we link, as the Wireshark tools of the same Debian package report it.
TEST(VantlerModule, DescribesTheWiresharkWeBuildAgainst) {
  EXPECT_EQ(VantlerModule::coreImplementation,
            "C++ native capture, capture-file I/O, and packet dissection");
  EXPECT_TRUE(VantlerModule::wiresharkPinnedCommit.empty());
  const std::filesystem::path headers(VantlerModule::wiresharkVendorPath);
  std::ifstream versionHeader(headers / "ws_version.h");
  ASSERT_TRUE(versionHeader) << headers;

  // pclose is the deleter, so the pipe is closed when the pointer leaves scope.
  std::unique_ptr<FILE, int (*)(FILE*)> tshark(::popen("tshark --version 2>/dev/null", "r"),
                                               ::pclose);
  ASSERT_TRUE(tshark);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, tshark.get()) != nullptr) output += buffer;
  // Stderr is discarded, so a missing tshark leaves no output and skips instead of failing.
  if (output.empty()) GTEST_SKIP() << "tshark is not installed";
  EXPECT_NE(output.find("(Git " + std::string(VantlerModule::wiresharkPinnedTag) + " "),
            std::string::npos)
      << output.substr(0, 200);
}

}  // namespace
}  // namespace vantler
