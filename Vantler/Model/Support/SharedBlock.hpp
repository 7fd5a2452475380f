#pragma once

// One heap block shared by a count of its holders, for values that rows hold by the million: a
// holder is one pointer, a copy one relaxed increment, and the last holder to let go frees the
// block. Unlike std::shared_ptr there is no second pointer and no control block beside the block.

#include <atomic>
#include <cstdint>
#include <utility>

namespace vantler {

// The count inside a shared block; a block starts with one holder, the one that made it.
class ReferenceCount {
 public:
  void retain() noexcept { holders_.fetch_add(1, std::memory_order_relaxed); }
  // True for the last holder, who then frees the block: whatever the other holders did with
  // it happens before that.
  bool release() noexcept { return holders_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  // Whether the caller is the only holder; whatever the holders that let go read before they
  // did happens before a change the caller then makes.
  bool isUnique() const noexcept { return holders_.load(std::memory_order_acquire) == 1; }

 private:
  std::atomic<std::uint64_t> holders_{1};
};

// A holder of a `Block` that has a `ReferenceCount holders` and is freed by the static
// `Block::destroy(Block*)`.
template <class Block>
class SharedBlock {
 public:
  SharedBlock() noexcept = default;
  // Becomes the one holder of a block just made.
  explicit SharedBlock(Block* made) noexcept : block_(made) {}
  SharedBlock(const SharedBlock& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) block_->holders.retain();
  }
  SharedBlock(SharedBlock&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedBlock& operator=(SharedBlock other) noexcept {
    std::swap(block_, other.block_);
    return *this;
  }
  ~SharedBlock() {
    if (block_ != nullptr && block_->holders.release()) Block::destroy(block_);
  }

  Block* operator->() const noexcept { return block_; }
  explicit operator bool() const noexcept { return block_ != nullptr; }
  // There must be a block.
  bool isUnique() const noexcept { return block_->holders.isUnique(); }
  // Whether both hold the very same block (or both none).
  bool sharesWith(const SharedBlock& other) const noexcept { return block_ == other.block_; }

 private:
  Block* block_ = nullptr;
};

}  // namespace vantler
