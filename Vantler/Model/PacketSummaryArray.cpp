/*
 * Stores rows in a two-level tree of copy-on-write parts. A Directory holds Blocks, and each Block
 * holds up to kBlockChunks chunks of rows, with each level keeping the running end index of each
 * child so that a row index is found by two binary searches. Appends write through the directory
 * and its last block. Set also writes through the one chunk it changes, so only parts still shared
 * with another array are copied. The const_iterator caches the chunk it stands in and steps from
 * chunk to chunk, searching only for jumps. Equality, toVector and JSON coding all read through
 * the iterators or the directory.
 */
#include "Vantler/Model/PacketSummaryArray.hpp"

#include <algorithm>
#include <utility>

#include "Vantler/Model/Support/JsonSupport.hpp"

namespace vantler {

using Chunk = std::vector<PacketSummary>;

namespace {

// Chunks per block: a change copies at most this many chunk references besides the block list.
constexpr std::size_t kBlockChunks = 64;

// Both start and ends are indices into the whole array, not offsets within the block.
struct Block {
  std::size_t start = 0;                  // the index of its first row
  std::vector<CopyOnWrite<Chunk>> chunks;  // never an empty one
  std::vector<std::size_t> ends;           // ends[i]: the index after chunk i's last row

  // upper_bound finds the first chunk whose end lies beyond index, which is the chunk holding it.
  // With ends {3, 7}, index 3 gives chunk 1, whose startOf is 3, so the offset is 0. index must
  // lie in [start, ends.back()).
  std::size_t chunkOf(std::size_t index) const {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), index) - ends.begin());
  }
  // Chunk 0 has no earlier end in this block, so it starts where the block does.
  std::size_t startOf(std::size_t chunk) const { return chunk == 0 ? start : ends[chunk - 1]; }
};

}  // namespace

struct PacketSummaryArray::Directory {
  std::vector<CopyOnWrite<Block>> blocks;  // never an empty one
  std::vector<std::size_t> ends;           // ends[i]: the index after block i's last row

  // Without blocks the array is empty.
  std::size_t size() const { return ends.empty() ? 0 : ends.back(); }
  std::size_t blockOf(std::size_t index) const {
    return static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), index) - ends.begin());
  }
  // chunk must hold at least one row. For example, with the last block full at 500 rows, a 10-row
  // chunk opens a block at start 500 with end 500, and then both ends become 510.
  void append(CopyOnWrite<Chunk> chunk) {
    const std::size_t end = size() + chunk->size();
    if (blocks.empty() || blocks.back()->chunks.size() == kBlockChunks) {
      blocks.emplace_back(Block{size(), {}, {}});
      ends.push_back(size());
    }
    // Only the last block is copied here, and only when another array still shares it.
    Block& block = blocks.back().writable();
    block.chunks.push_back(std::move(chunk));
    block.ends.push_back(end);
    ends.back() = end;
  }
};

// For an index at or past the size, locate leaves rows_ null, which marks the end.
PacketSummaryArray::const_iterator::const_iterator(const Directory* directory, std::size_t index)
    : directory_(directory), index_(index) {
  locate();
}

// rows_ is cleared first, so an index outside the rows leaves the iterator in its end state with
// the other cached fields stale.
void PacketSummaryArray::const_iterator::locate() {
  rows_ = nullptr;
  if (directory_ == nullptr || index_ >= directory_->size()) return;
  block_ = directory_->blockOf(index_);
  const Block& block = *directory_->blocks[block_];
  chunk_ = block.chunkOf(index_);
  chunkStart_ = block.startOf(chunk_);
  chunkEnd_ = block.ends[chunk_];
  rows_ = block.chunks[chunk_]->data();
}

// rows_ must be set; the row's place in its chunk is its offset from chunkStart_.
const PacketSummary& PacketSummaryArray::const_iterator::operator*() const {
  return rows_[index_ - chunkStart_];
}

// Inside a chunk, or past the end, only index_ moves. On reaching chunkEnd_ it goes to the next
// chunk of the block or to the first chunk of the next block. Chunks are contiguous, so the new
// chunk starts at the old end. After the last row, index_ equals size() and compares equal to
// end().
PacketSummaryArray::const_iterator& PacketSummaryArray::const_iterator::operator++() {
  if (++index_ != chunkEnd_ || rows_ == nullptr) return *this;
  const Block* block = &*directory_->blocks[block_];
  if (chunk_ + 1 == block->chunks.size()) {
    if (block_ + 1 == directory_->blocks.size()) {
      rows_ = nullptr;  // the end
      return *this;
    }
    block = &*directory_->blocks[++block_];
    chunk_ = 0;
  } else {
    ++chunk_;
  }
  chunkStart_ = index_;
  chunkEnd_ = block->ends[chunk_];
  rows_ = block->chunks[chunk_]->data();
  return *this;
}

// Negative n, as used by -- and -=, wraps through the signed cast. A search happens only when the
// target leaves the cached chunk or the iterator is at the end; for example, end() minus 1
// relocates onto the last row.
PacketSummaryArray::const_iterator& PacketSummaryArray::const_iterator::operator+=(
    difference_type n) {
  index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
  if (rows_ == nullptr || index_ < chunkStart_ || index_ >= chunkEnd_) locate();
  return *this;
}

PacketSummaryArray::PacketSummaryArray() = default;
// An empty vector leaves the array with no directory.
PacketSummaryArray::PacketSummaryArray(std::vector<PacketSummary> rows) {
  append(std::move(rows));
}
// Copies share the directory and take one reference, whatever the number of rows.
PacketSummaryArray::PacketSummaryArray(const PacketSummaryArray&) = default;
PacketSummaryArray::PacketSummaryArray(PacketSummaryArray&&) noexcept = default;
PacketSummaryArray& PacketSummaryArray::operator=(const PacketSummaryArray&) = default;
PacketSummaryArray& PacketSummaryArray::operator=(PacketSummaryArray&&) noexcept = default;
PacketSummaryArray::~PacketSummaryArray() = default;

std::size_t PacketSummaryArray::size() const { return directory_ ? directory_->size() : 0; }

// For an empty array, begin and end both hold no directory and index 0, so they are equal.
PacketSummaryArray::const_iterator PacketSummaryArray::begin() const {
  return const_iterator(directory_ ? &*directory_ : nullptr, 0);
}

PacketSummaryArray::const_iterator PacketSummaryArray::end() const {
  return const_iterator(directory_ ? &*directory_ : nullptr, size());
}

// index must be below size(); it goes through the same two searches as locate.
const PacketSummary& PacketSummaryArray::operator[](std::size_t index) const {
  const Block& block = *directory_->blocks[directory_->blockOf(index)];
  const std::size_t chunk = block.chunkOf(index);
  return (*block.chunks[chunk])[index - block.startOf(chunk)];
}

// Skipping empty batches keeps every chunk non-empty, which ++ relies on when it moves into the
// next chunk.
void PacketSummaryArray::append(std::vector<PacketSummary> rows) {
  if (rows.empty()) return;
  if (!directory_) directory_ = CopyOnWrite<Directory>(Directory{});
  directory_.writable().append(CopyOnWrite<Chunk>(std::move(rows)));
}

// An empty array takes the other's directory whole and so shares all its storage.
void PacketSummaryArray::append(const PacketSummaryArray& rows) {
  if (rows.empty()) return;
  if (!directory_) {
    directory_ = rows.directory_;
    return;
  }
  // The copy holds a reference to rows' directory. When rows is this array, writable() below then
  // copies the directory, and the loop reads the untouched one; appending an array of 3 chunks to
  // itself gives 6.
  const PacketSummaryArray source = rows;  // may be this very array
  Directory& directory = directory_.writable();
  // Chunk handles are shared, not their rows.
  for (const auto& block : source.directory_->blocks)
    for (const auto& chunk : block->chunks) directory.append(chunk);
}

// index must be below size(). The order is directory, then block, then chunk: each writable()
// copies only if shared. Making the parent writable first means a copied child goes into this
// array's own directory.
void PacketSummaryArray::set(std::size_t index, PacketSummary row) {
  Directory& directory = directory_.writable();
  Block& block = directory.blocks[directory.blockOf(index)].writable();
  const std::size_t chunk = block.chunkOf(index);
  block.chunks[chunk].writable()[index - block.startOf(chunk)] = std::move(row);
}

// Builds the vector through the iterators, walking chunk by chunk.
std::vector<PacketSummary> PacketSummaryArray::toVector() const { return {begin(), end()}; }

bool operator==(const PacketSummaryArray& a, const PacketSummaryArray& b) {
  if (a.directory_.sharesWith(b.directory_)) return true;
  // The sizes are compared first so that std::equal's single range for b stays in bounds.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The header marks the JSON form as an array, and encoding goes through the generic value coder.
void JSONCoding<PacketSummaryArray>::encode(JSON& out, const PacketSummaryArray& value) {
  encodeValue(out, value);
}

Decoded<PacketSummaryArray> JSONCoding<PacketSummaryArray>::decode(const JSON& in,
                                                                   const CodingPath& at) {
  return decodeValue<PacketSummaryArray>(in, at);
}

VANTLER_JSON_TEXT(PacketSummaryArray);

}  // namespace vantler
