#pragma once

// Turns a capture file on disk into a NativeCaptureFile. The user named the file, so links to it
// are followed (not one planted in a shared folder, see Platform/FileAccess.hpp); it must be a
// regular file. Its first bytes must start a capture before it is read whole and handed to the
// pcapng reader when it starts with a section header block, else to the classic pcap reader.
// Running out of memory ends the load, never the process; a file of records smaller than real
// frames loads only as many as its size allows (loadedRecordBudget).

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"
#include "Vantler/Model/NativeBridgeError.hpp"

namespace vantler {

// `beforeWholeRead` runs once the first bytes show a capture that is read whole, before the read:
// for work that only a capture calls for and that may go on beside the read.
std::expected<NativeCaptureFile, NativeBridgeError> loadCaptureFile(
    const FileURL& url, const std::function<void()>& beforeWholeRead = {});

}  // namespace vantler
