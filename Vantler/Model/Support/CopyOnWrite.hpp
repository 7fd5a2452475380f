#pragma once

// Sharing by reference count with copy on change: the pieces that rows and row arrays share.

#include <atomic>
#include <utility>

namespace vantler {

// A reference-counted value that its sole holder may change in place; any other holder's change
// copies it first. The count is checked with acquire ordering, so that whatever the other holders
// read before letting go happens before the change.
template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() = default;
  explicit CopyOnWrite(T value) : box_(new Box{{1}, std::move(value)}) {}
  CopyOnWrite(const CopyOnWrite& other) noexcept : box_(other.box_) {
    if (box_ != nullptr) box_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  CopyOnWrite(CopyOnWrite&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
  CopyOnWrite& operator=(CopyOnWrite other) noexcept {
    std::swap(box_, other.box_);
    return *this;
  }
  ~CopyOnWrite() {
    if (box_ != nullptr && box_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete box_;
  }

  explicit operator bool() const { return box_ != nullptr; }
  const T& operator*() const { return box_->value; }
  const T* operator->() const { return &box_->value; }
  bool sharesWith(const CopyOnWrite& other) const { return box_ == other.box_; }
  // The value to change (which must exist): a copy of its own unless this is the only holder.
  T& writable() {
    if (box_->holders.load(std::memory_order_acquire) != 1) *this = CopyOnWrite(T(box_->value));
    return box_->value;
  }

 private:
  struct Box {
    std::atomic<long> holders;
    T value;
  };
  Box* box_ = nullptr;
};

}  // namespace vantler
