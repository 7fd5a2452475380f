#pragma once

// Text-backed enumerations: an enum class plus a constexpr table of case names in declaration
// order. The raw value is the case name, matched exactly and case-sensitively.
// Integer-backed (native) enumerations: the raw value is the case's position.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace vantler {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view rawValue(E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < EnumNames<E>::names.size() ? EnumNames<E>::names[index] : std::string_view{};
}

template <NamedEnum E>
constexpr std::optional<E> fromRaw(std::string_view text) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <NamedEnum E>
constexpr auto allCases() {
  std::array<E, EnumNames<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

template <NamedEnum E>
std::ostream& operator<<(std::ostream& os, E value) {
  return os << rawValue(value);
}

// Integer enumerations of the native layer mirror a public one by position.
template <class E>
inline constexpr std::int64_t nativeCaseCount = 0;

template <class E>
concept NativeEnum = std::is_enum_v<E> && (nativeCaseCount<E> > 0);

template <NativeEnum E>
constexpr std::int64_t nativeRawValue(E value) {
  return static_cast<std::int64_t>(value);
}

// The case at a raw position, for a producer that hands over plain integers; none outside the
// cases. The conversions to public records read positions with their own fallbacks instead.
template <NativeEnum E>
constexpr std::optional<E> nativeFromRaw(std::int64_t raw) {
  if (raw < 0 || raw >= nativeCaseCount<E>) return std::nullopt;
  return static_cast<E>(raw);
}

}  // namespace vantler

// Inside namespace vantler: VANTLER_ENUM_NAMES(Enum, "first", "second", ...);
#define VANTLER_ENUM_NAMES(E, ...)                                                 \
  template <>                                                                      \
  struct EnumNames<E> {                                                            \
    static constexpr auto names = std::to_array<std::string_view>({__VA_ARGS__}); \
  }
