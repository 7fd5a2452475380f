#pragma once

// An immutable text, or none, held by one pointer: copies share a single allocation of the count
// and the characters, and equal texts that come from one place (a protocol name, an address, an
// interface) may all share one copy (SharedTextCache). A packet row holds a dozen texts and a
// packet record a few, so each costs a pointer instead of a std::optional<std::string>, and a
// record's text reaches the packet's row without a copy.
//
// It reads like std::optional<std::string> with std::string_view for the text: `*text` and
// `text.value()` are views, and c_str() a NUL-terminated string, that live as long as some copy
// of the text does. Copies may be made and dropped on any thread.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vantler/Model/Support/SharedBlock.hpp"

namespace vantler {

class SharedText {
 public:
  using value_type = std::string;

  SharedText() noexcept = default;
  SharedText(std::nullopt_t) noexcept {}
  SharedText(std::string_view text) : block_(Block::make(text)) {}
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(const std::optional<std::string>& text)
      : block_(text ? Block::make(*text) : SharedBlock<Block>()) {}
  SharedText(std::optional<std::string_view> text)
      : block_(text ? Block::make(*text) : SharedBlock<Block>()) {}

  bool has_value() const noexcept { return static_cast<bool>(block_); }
  explicit operator bool() const noexcept { return has_value(); }
  // The text; there must be one.
  std::string_view operator*() const noexcept { return {block_->characters, block_->size}; }
  // `text->size()`, `text->empty()` and the like, on the view.
  struct Arrow {
    std::string_view view;
    const std::string_view* operator->() const noexcept { return &view; }
  };
  Arrow operator->() const noexcept { return {**this}; }
  // NUL-terminated; there must be a text.
  const char* c_str() const noexcept { return block_->characters; }
  // std::bad_optional_access when there is none.
  std::string_view value() const;
  std::string value_or(std::string_view fallback) const {
    return std::string(has_value() ? **this : fallback);
  }
  std::optional<std::string> optional() const {
    return has_value() ? std::optional<std::string>(std::string(**this)) : std::nullopt;
  }
  operator std::optional<std::string>() const { return optional(); }
  void reset() noexcept { block_ = {}; }

  // Whether both hold the very same copy (or both none).
  bool sharesStorageWith(const SharedText& other) const noexcept {
    return block_.sharesWith(other.block_);
  }

  // Byte for byte, as std::optional<std::string> compares (records compare texts by canonical
  // equivalence through FieldOps instead).
  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    if (a.sharesStorageWith(b)) return true;
    if (!a || !b) return false;
    return *a == *b;
  }
  friend bool operator==(const SharedText& a, std::nullopt_t) noexcept { return !a; }
  friend bool operator==(const SharedText& a, const std::optional<std::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!b || *a == *b);
  }
  template <typename String>
    requires std::convertible_to<const String&, std::string_view> &&
             (!std::same_as<String, SharedText>) && (!std::same_as<String, std::nullopt_t>)
  friend bool operator==(const SharedText& a, const String& b) noexcept {
    return a.has_value() && *a == std::string_view(b);
  }

 private:
  struct Block {
    ReferenceCount holders;
    std::uint32_t size;
    char characters[1];  // size characters and a NUL; the allocation is made to fit them

    static SharedBlock<Block> make(std::string_view text);
    static void destroy(Block* block) noexcept;
  };

  SharedBlock<Block> block_;
};

// The text, or "nullopt" for none.
std::ostream& operator<<(std::ostream& os, const SharedText& text);

// Gives back one shared copy for equal texts from a source that repeats them, such as the
// protocol column, TCP flags or the addresses of a conversation. A fixed table of recent texts
// by hash: a text that is not in its slot replaces what was there, so the table never grows and
// holds at most `slotCount` texts whatever it is fed. For one thread at a time.
class SharedTextCache {
 public:
  explicit SharedTextCache(std::size_t slotCount = 8192);

  SharedText text(std::string_view text);
  SharedText text(std::optional<std::string_view> text) {
    return text ? this->text(*text) : SharedText();
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    SharedText text;
  };
  std::vector<Slot> slots_;  // a power of two
};

}  // namespace vantler
