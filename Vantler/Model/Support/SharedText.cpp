/*
 * Allocates each shared text as one block holding its holder count, length and NUL-terminated
 * characters, frees it when the last SharedBlock holder lets go, and keeps a fixed cache that
 * hands out one shared copy for texts it has just seen.
 */
#include "Vantler/Model/Support/SharedText.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace vantler {

SharedBlock<SharedText::Block> SharedText::Block::make(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max())
    throw std::length_error("A shared text is limited to 4 GiB.");
  // Never less than the struct itself: constructing it writes its whole (padded) size.
  void* memory =
      ::operator new(std::max(sizeof(Block), offsetof(Block, characters) + text.size() + 1));
  // The count starts at one holder, the SharedBlock returned below.
  auto* block = ::new (memory) Block{{}, static_cast<std::uint32_t>(text.size()), {}};
  if (!text.empty()) std::memcpy(block->characters, text.data(), text.size());
  block->characters[text.size()] = '\0';
  return SharedBlock<Block>(block);
}

void SharedText::Block::destroy(Block* block) noexcept {
  block->~Block();
  ::operator delete(block);
}

std::string_view SharedText::value() const {
  if (!has_value()) throw std::bad_optional_access();
  return **this;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) {
  if (!text) return os << "nullopt";
  return os << *text;
}

// Rounds up to a power of two so a slot is picked by masking the hash: 5000 slots become 8192, and
// 0 becomes 1.
SharedTextCache::SharedTextCache(std::size_t slotCount)
    : slots_(std::bit_ceil(std::max<std::size_t>(slotCount, 1))) {}

SharedText SharedTextCache::text(std::string_view text) {
  const std::size_t hash = std::hash<std::string_view>{}(text);
  Slot& slot = slots_[hash & (slots_.size() - 1)];
  // A hit needs the same hash and the same characters; otherwise the slot's previous text is
  // dropped for this one.
  if (slot.text && slot.hash == hash && *slot.text == text) return slot.text;
  slot.hash = hash;
  slot.text = SharedText(text);
  return slot.text;
}

}  // namespace vantler
