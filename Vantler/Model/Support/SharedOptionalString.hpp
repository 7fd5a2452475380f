#pragma once

// An immutable optional string whose copies share one allocation: a record is copied on every
// queue hop, and a loaded file's records share one name per interface. It reads like
// std::optional<std::string> and converts to a reference to one that lives as long as the text,
// so a function taking `const std::optional<std::string>&` may keep pointers into it.

#include <compare>
#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantler {

class SharedOptionalString {
 public:
  using value_type = std::string;

  SharedOptionalString() noexcept = default;
  SharedOptionalString(std::nullopt_t) noexcept {}
  SharedOptionalString(std::string text) : text_(std::make_shared<const Text>(std::move(text))) {}
  SharedOptionalString(const char* text) : SharedOptionalString(std::string(text)) {}
  SharedOptionalString(const std::optional<std::string>& text)
      : text_(text ? std::make_shared<const Text>(text) : nullptr) {}
  SharedOptionalString(std::optional<std::string>&& text)
      : text_(text ? std::make_shared<const Text>(std::move(text)) : nullptr) {}

  bool has_value() const noexcept { return text_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  const std::string& operator*() const noexcept { return **text_; }
  const std::string* operator->() const noexcept { return &**text_; }
  const std::string& value() const { return optional().value(); }
  template <typename U>
  std::string value_or(U&& fallback) const {
    return optional().value_or(std::forward<U>(fallback));
  }
  void reset() noexcept { text_.reset(); }

  const std::optional<std::string>& optional() const noexcept {
    static const Text none;
    return text_ ? *text_ : none;
  }
  operator const std::optional<std::string>&() const noexcept { return optional(); }

  friend bool operator==(const SharedOptionalString& a, const SharedOptionalString& b) noexcept {
    if (a.text_ == b.text_) return true;
    return a.optional() == b.optional();
  }
  friend bool operator==(const SharedOptionalString& a, std::nullopt_t) noexcept { return !a.text_; }
  friend bool operator==(const SharedOptionalString& a, const std::optional<std::string>& b) noexcept {
    return a.optional() == b;
  }
  template <typename String>
    requires std::convertible_to<const String&, std::string_view> &&
             (!std::same_as<String, SharedOptionalString>) && (!std::same_as<String, std::nullopt_t>)
  friend bool operator==(const SharedOptionalString& a, const String& b) noexcept {
    return a.text_ && std::string_view(**a.text_) == std::string_view(b);
  }

 private:
  using Text = std::optional<std::string>;
  // Null or engaged.
  std::shared_ptr<const Text> text_;
};

}  // namespace vantler
