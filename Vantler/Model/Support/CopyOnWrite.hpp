#pragma once

// Sharing with copy on change: the pieces that rows and row arrays share.

#include <utility>

#include "Vantler/Model/Support/SharedBlock.hpp"

namespace vantler {

// A shared value that its sole holder may change in place; any other holder's change copies it
// first, so a holder never sees another's change.
template <class T>
class CopyOnWrite {
 public:
  CopyOnWrite() = default;
  explicit CopyOnWrite(T value) : box_(new Box{{}, std::move(value)}) {}

  explicit operator bool() const { return static_cast<bool>(box_); }
  const T& operator*() const { return box_->value; }
  const T* operator->() const { return &box_->value; }
  bool sharesWith(const CopyOnWrite& other) const { return box_.sharesWith(other.box_); }
  // The value to change (which must exist): a copy of its own unless this is the only holder.
  T& writable() {
    if (!box_.isUnique()) *this = CopyOnWrite(T(box_->value));
    return box_->value;
  }

 private:
  struct Box {
    ReferenceCount holders;
    T value;

    static void destroy(Box* box) noexcept { delete box; }
  };
  SharedBlock<Box> box_;
};

}  // namespace vantler
