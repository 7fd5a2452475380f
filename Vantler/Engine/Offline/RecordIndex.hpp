#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "Vantler/CaptureFiles/NativeCaptureFile.hpp"

namespace vantler {

// Packet identifier to position in a file's records. The readers number records 1, 2, ... in
// file order, so a position follows from its identifier and no table is kept (a million-packet
// file's table cost 0.3 s and 40 MB); records numbered any other way get a table.
class RecordIndex {
 public:
  RecordIndex() = default;
  explicit RecordIndex(const NativeCaptureFile& file);
  std::optional<std::size_t> position(std::uint64_t identifier) const;

 private:
  std::size_t count_ = 0;
  bool numberedInOrder_ = true;
  std::unordered_map<std::uint64_t, std::size_t> table_;
};

}  // namespace vantler
