#pragma once

// Per-user directories on Linux: the data home that stands for Application Support, the XDG
// data search path, and the private runtime directory R where notifications and the
// application's lock live.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace netloom::platform {

// $HOME when set and absolute, else the home of the effective user's password entry.
std::filesystem::path homeDirectory();

// ${XDG_DATA_HOME:-$HOME/.local/share}; a relative XDG_DATA_HOME is ignored as the XDG rules say.
std::filesystem::path applicationSupportDirectory();

// The data home first, then every absolute entry of ${XDG_DATA_DIRS:-/usr/local/share:/usr/share}.
std::vector<std::filesystem::path> dataDirectories();

enum class PrivateDirectoryFailure {
  createFailed,  // the directory or a parent could not be created
  unsafe,        // not a real directory (a link, a file) or not owned by the effective user
  chmodFailed,   // the mode could not be set to 0700
};

struct PrivateDirectoryError {
  PrivateDirectoryFailure failure;
  int errnoValue = 0;
  std::string describe() const;
};

// Creates `dir` and missing parents, then checks without following a link that `dir` is a
// directory owned by the effective user and sets its mode to 0700. Parents keep the default
// permissions.
std::expected<void, PrivateDirectoryError> ensurePrivateDirectory(const std::filesystem::path& dir);

// R: $XDG_RUNTIME_DIR/netloom when XDG_RUNTIME_DIR is an absolute directory of ours, else
// /tmp/netloom-<uid>; either way created 0700 and checked with lstat and owner.
std::expected<std::filesystem::path, PrivateDirectoryError> runtimeDirectory();

// R where runtimeDirectory() would find it, only when it is there already as a private directory
// of ours; creates and changes nothing. A running application has made it.
std::optional<std::filesystem::path> existingRuntimeDirectory();

}  // namespace netloom::platform
