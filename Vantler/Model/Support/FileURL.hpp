#pragma once

// A file URL: an absolute local path. Its text (and JSON) form is the "file://" URL with the
// path percent-encoded.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantler {

struct FileURL {
  std::filesystem::path path;

  // Only absolute paths make a file URL.
  static std::optional<FileURL> fromPath(const std::filesystem::path& path);
  // "file:///abs/path" or "file://localhost/abs/path"; no query or fragment, no NUL byte.
  static std::optional<FileURL> fromURLString(std::string_view text);
  std::string urlString() const;

  friend bool operator==(const FileURL&, const FileURL&) = default;
};

}  // namespace vantler

template <>
struct std::hash<vantler::FileURL> {
  std::size_t operator()(const vantler::FileURL& u) const noexcept {
    return std::hash<std::string>{}(u.path.native());
  }
};
