#pragma once

// A map from 64-bit keys that nearly always arrive in rising order, as packet identifiers do in
// capture order. Those keys sit in two parallel arrays found by binary search, at 8 bytes a key
// plus its value instead of a hash node each; a key that arrives out of order goes to a hash
// table beside them. A key is added once and keeps its first value.

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "Platform/LargePages.hpp"

namespace vantler::wireshark {

template <class Value>
class AscendingKeyIndex {
 public:
  const Value* find(std::uint64_t key) const {
    if (!keys_.empty() && key >= keys_.front() && key <= keys_.back()) {
      // Identifiers mostly count up by one: the key's place if there were no gaps comes first.
      const std::uint64_t place = key - keys_.front();
      if (place < keys_.size() && keys_[place] == key) return &values_[place];
      const auto at = std::lower_bound(keys_.begin(), keys_.end(), key);
      if (at != keys_.end() && *at == key) return &values_[static_cast<std::size_t>(at - keys_.begin())];
    }
    if (outOfOrder_.empty()) return nullptr;
    const auto found = outOfOrder_.find(key);
    return found == outOfOrder_.end() ? nullptr : &found->second;
  }

  bool contains(std::uint64_t key) const { return find(key) != nullptr; }

  // False when the key is there already.
  bool insert(std::uint64_t key, Value value) {
    if (keys_.empty() || key > keys_.back()) {
      keys_.push_back(key);
      values_.push_back(std::move(value));
      return true;
    }
    if (contains(key)) return false;
    outOfOrder_.emplace(key, std::move(value));
    return true;
  }

  template <class Body>
  void forEach(Body&& body) const {
    for (std::size_t i = 0; i < keys_.size(); ++i) body(keys_[i], values_[i]);
    for (const auto& [key, value] : outOfOrder_) body(key, value);
  }

  std::size_t size() const { return keys_.size() + outOfOrder_.size(); }

  // Room for `count` keys in order; with `largePages`, backed by large pages where the kernel can.
  void reserve(std::size_t count, bool largePages = false) {
    keys_.reserve(count);
    values_.reserve(count);
    if (!largePages) return;
    netloom::platform::adviseLargePages(keys_.data(), keys_.capacity() * sizeof(std::uint64_t));
    netloom::platform::adviseLargePages(values_.data(), values_.capacity() * sizeof(Value));
  }

  // Gives the memory back: a session that lost libwireshark should not keep it.
  void clear() {
    keys_ = {};
    values_ = {};
    outOfOrder_ = {};
  }

 private:
  std::vector<std::uint64_t> keys_;
  std::vector<Value> values_;
  std::unordered_map<std::uint64_t, Value> outOfOrder_;
};

}  // namespace vantler::wireshark
