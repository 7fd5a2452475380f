#pragma once

// Writes a file that only the current user may read, atomically: a new 0600 file created
// exclusively beside the target, then renamed over it. A reader never sees a partial file.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace netloom::standin {

std::expected<void, std::string> writePrivateFileAtomically(const std::filesystem::path& path,
                                                            std::string_view content);

}  // namespace netloom::standin
