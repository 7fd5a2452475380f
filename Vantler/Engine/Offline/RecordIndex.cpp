/*
 * Maps packet identifiers to positions in a file's records. When the file numbers its records 1 to
 * n in order, a position is the identifier minus one. Otherwise it is looked up in a hash table
 * built at construction.
 */
#include "Vantler/Engine/Offline/RecordIndex.hpp"

namespace vantler {

RecordIndex::RecordIndex(const NativeCaptureFile& file) : count_(file.records.size()) {
  // The scan stops at the first record out of sequence and only then builds the table.
  for (std::size_t position = 0; position < count_ && numberedInOrder_; ++position)
    numberedInOrder_ = file.records[position].identifier == position + 1;
  if (numberedInOrder_) return;
  table_.reserve(count_);
  for (std::size_t position = 0; position < count_; ++position)
    table_.emplace(file.records[position].identifier, position);
}

std::optional<std::size_t> RecordIndex::position(std::uint64_t identifier) const {
  if (numberedInOrder_) {
    // With 3 records, identifier 3 gives position 2, and identifiers 0 and 4 give none.
    if (identifier == 0 || identifier > count_) return std::nullopt;
    return static_cast<std::size_t>(identifier - 1);
  }
  const auto found = table_.find(identifier);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

}  // namespace vantler
