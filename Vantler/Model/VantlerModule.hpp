#pragma once

#include <string_view>

namespace vantler {

// The framework's constants about its own build, for the host.
struct VantlerModule {
  VantlerModule() = delete;

  static const std::string_view coreImplementation;
  // Where the Wireshark headers we build against live, the release tag of the libwireshark we
  // link, and its source commit (empty: the distribution package records none).
  static const std::string_view wiresharkVendorPath;
  static const std::string_view wiresharkPinnedTag;
  static const std::string_view wiresharkPinnedCommit;
};

}  // namespace vantler
