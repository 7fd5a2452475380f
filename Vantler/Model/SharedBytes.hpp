#pragma once

// An immutable byte buffer whose copies share one allocation (a packet's bytes are copied with
// its record on every queue hop).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vantler {

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : storage_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  SharedBytes(const std::uint8_t* data, std::size_t size)
      : SharedBytes(std::vector<std::uint8_t>(data, data + size)) {}

  const std::uint8_t* data() const { return storage_ ? storage_->data() : nullptr; }
  std::size_t size() const { return storage_ ? storage_->size() : 0; }
  bool empty() const { return size() == 0; }
  std::span<const std::uint8_t> span() const { return {data(), size()}; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + size(); }
  std::uint8_t operator[](std::size_t i) const { return (*storage_)[i]; }
  std::vector<std::uint8_t> toVector() const { return {begin(), end()}; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> storage_;
};

}  // namespace vantler
