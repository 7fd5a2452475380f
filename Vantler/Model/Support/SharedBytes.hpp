#pragma once

// An immutable byte buffer whose copies share one allocation (a packet's bytes are copied with
// its record on every queue hop). It may also be a slice of a larger shared buffer, such as a
// whole loaded file, which it then keeps alive.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vantler {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(const std::vector<std::uint8_t>& bytes) : SharedBytes(bytes.data(), bytes.size()) {}
  // One allocation for the bytes and their count together.
  SharedBytes(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    std::memcpy(storage.get(), data, size);
    const std::uint8_t* copied = storage.get();
    data_ = std::shared_ptr<const std::uint8_t>(std::move(storage), copied);
    size_ = size;
  }
  // A view of `bytes`, which `owner` keeps alive; no copy.
  static SharedBytes slice(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) {
    SharedBytes result;
    if (bytes.empty()) return result;
    result.data_ = std::shared_ptr<const std::uint8_t>(std::move(owner), bytes.data());
    result.size_ = bytes.size();
    return result;
  }

  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size_}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size_; }
  std::uint8_t operator[](std::size_t i) const { return data_.get()[i]; }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

  // Byte for byte.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    if (a.size_ != b.size_) return false;
    return a.data() == b.data() || a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0;
  }

 private:
  // Shares ownership of the whole buffer and points at these bytes in it: one pointer less
  // than an owner beside a data pointer, in every record.
  std::shared_ptr<const std::uint8_t> data_;
  std::size_t size_ = 0;
};

}  // namespace vantler
