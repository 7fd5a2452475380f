#include "Vantler/Model/VantlerModule.hpp"

// The header of the libwireshark development package we compile and link against.
#include <wireshark/ws_version.h>

#define VANTLER_STRINGIFY_(x) #x
#define VANTLER_STRINGIFY(x) VANTLER_STRINGIFY_(x)

namespace vantler {

const std::string_view VantlerModule::coreImplementation =
    "C++ native capture, capture-file I/O, and packet dissection";
const std::string_view VantlerModule::wiresharkVendorPath = "/usr/include/wireshark";
const std::string_view VantlerModule::wiresharkPinnedTag =
    "v" VANTLER_STRINGIFY(WIRESHARK_VERSION_MAJOR) "." VANTLER_STRINGIFY(
        WIRESHARK_VERSION_MINOR) "." VANTLER_STRINGIFY(WIRESHARK_VERSION_MICRO);
const std::string_view VantlerModule::wiresharkPinnedCommit = "";

}  // namespace vantler
