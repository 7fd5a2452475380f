#include "Vantler/Model/PacketSummaryArray.hpp"

#include <algorithm>
#include <utility>

#include "Vantler/Model/JsonSupport.hpp"

namespace vantler {

using Chunk = std::vector<PacketSummary>;

struct PacketSummaryArray::Directory {
  std::vector<CopyOnWrite<Chunk>> chunks;  // never an empty one
  // ends[i]: the rows in chunks 0...i.
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.empty() ? 0 : ends.back(); }
  std::size_t chunkOf(std::size_t index) const {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), index) - ends.begin());
  }
  std::size_t startOf(std::size_t chunk) const { return chunk == 0 ? 0 : ends[chunk - 1]; }
};

PacketSummaryArray::const_iterator::const_iterator(const Directory* directory, std::size_t index)
    : directory_(directory), index_(index) {
  if (directory_ != nullptr && index_ < directory_->size()) {
    chunk_ = directory_->chunkOf(index_);
    chunkStart_ = directory_->startOf(chunk_);
  }
}

const PacketSummary& PacketSummaryArray::const_iterator::operator*() const {
  return (*directory_->chunks[chunk_])[index_ - chunkStart_];
}

PacketSummaryArray::const_iterator& PacketSummaryArray::const_iterator::operator++() {
  ++index_;
  if (directory_ != nullptr && chunk_ + 1 < directory_->chunks.size() &&
      index_ == directory_->ends[chunk_]) {
    chunkStart_ = index_;
    ++chunk_;
  }
  return *this;
}

PacketSummaryArray::const_iterator& PacketSummaryArray::const_iterator::operator+=(
    difference_type n) {
  *this = const_iterator(directory_, static_cast<std::size_t>(
                                         static_cast<difference_type>(index_) + n));
  return *this;
}

PacketSummaryArray::PacketSummaryArray() = default;
PacketSummaryArray::PacketSummaryArray(std::vector<PacketSummary> rows) {
  append(std::move(rows));
}
PacketSummaryArray::PacketSummaryArray(const PacketSummaryArray&) = default;
PacketSummaryArray::PacketSummaryArray(PacketSummaryArray&&) noexcept = default;
PacketSummaryArray& PacketSummaryArray::operator=(const PacketSummaryArray&) = default;
PacketSummaryArray& PacketSummaryArray::operator=(PacketSummaryArray&&) noexcept = default;
PacketSummaryArray::~PacketSummaryArray() = default;

std::size_t PacketSummaryArray::size() const { return directory_ ? directory_->size() : 0; }

PacketSummaryArray::const_iterator PacketSummaryArray::begin() const {
  return const_iterator(directory_ ? &*directory_ : nullptr, 0);
}

PacketSummaryArray::const_iterator PacketSummaryArray::end() const {
  return const_iterator(directory_ ? &*directory_ : nullptr, size());
}

const PacketSummary& PacketSummaryArray::operator[](std::size_t index) const {
  const std::size_t chunk = directory_->chunkOf(index);
  return (*directory_->chunks[chunk])[index - directory_->startOf(chunk)];
}

void PacketSummaryArray::append(std::vector<PacketSummary> rows) {
  if (rows.empty()) return;
  const std::size_t end = size() + rows.size();
  if (!directory_) directory_ = CopyOnWrite<Directory>(Directory{});
  // Copies the list of chunks while another array shares it; the rows stay where they are.
  Directory& directory = directory_.writable();
  directory.chunks.emplace_back(std::move(rows));
  directory.ends.push_back(end);
}

void PacketSummaryArray::append(const PacketSummaryArray& rows) {
  if (rows.empty()) return;
  if (!directory_) {
    directory_ = rows.directory_;
    return;
  }
  const PacketSummaryArray source = rows;  // may be this very array
  std::size_t end = size();
  Directory& directory = directory_.writable();
  for (const auto& chunk : source.directory_->chunks) {
    end += chunk->size();
    directory.chunks.push_back(chunk);
    directory.ends.push_back(end);
  }
}

void PacketSummaryArray::set(std::size_t index, PacketSummary row) {
  Directory& directory = directory_.writable();
  const std::size_t chunk = directory.chunkOf(index);
  directory.chunks[chunk].writable()[index - directory.startOf(chunk)] = std::move(row);
}

std::vector<PacketSummary> PacketSummaryArray::toVector() const { return {begin(), end()}; }

bool operator==(const PacketSummaryArray& a, const PacketSummaryArray& b) {
  if (a.directory_.sharesWith(b.directory_)) return true;
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void JSONCoding<PacketSummaryArray>::encode(JSON& out, const PacketSummaryArray& value) {
  encodeValue(out, value);
}

Decoded<PacketSummaryArray> JSONCoding<PacketSummaryArray>::decode(const JSON& in,
                                                                   const CodingPath& at) {
  return decodeValue<PacketSummaryArray>(in, at);
}

VANTLER_JSON_TEXT(PacketSummaryArray);

}  // namespace vantler
