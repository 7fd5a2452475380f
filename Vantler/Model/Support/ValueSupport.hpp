/*
 * Sends each field of a record to a FieldOps specialization chosen by its bare type, so equality
 * and hashing follow the same rule for each type. Texts compare by canonical equivalence,
 * optionals and vectors go element by element, and byte buffers are treated as one block.
 * fieldsEqual and hashFields walk the tuple from fields() in order, and the two macros turn them
 * into operator== and std::hash. A field type with no specialization falls back to its own
 * operator== and std::hash, so it must provide both.
 */
#pragma once

// Memberwise equality and hashing for value records. A record exposes `fields()` (a std::tie of
// its fields in declaration order); texts compare and hash by Unicode canonical equivalence.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Vantler/Model/Support/SharedBytes.hpp"
#include "Vantler/Model/Support/SharedText.hpp"
#include "Vantler/Model/Support/Text.hpp"

namespace vantler {

// Mixes in order: each combine folds the value in together with shifted copies of the current
// state, so combining a then b gives a different result from b then a.
class Hasher {
 public:
  void combine(std::size_t value) {
    state_ ^= value + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2);
  }
  std::size_t finalize() const { return state_; }

 private:
  // A fixed starting seed; a record whose fields() is empty hashes to exactly this value, because
  // no combine runs.
  std::size_t state_ = 0x84222325cbf29ce4ULL;
};

// The fallback for every type with no specialization below. The otherwise unused second parameter
// lets the vector partial specialization leave out byte vectors through enable_if.
template <class T, class = void>
struct FieldOps {
  static bool equal(const T& a, const T& b) { return a == b; }
  static void hash(Hasher& h, const T& v) { h.combine(std::hash<T>{}(v)); }
};

template <>
struct FieldOps<std::string> {
  // Canonical equivalence: a precomposed é and an e followed by a combining acute compare equal,
  // and textHash gives them the same value.
  static bool equal(const std::string& a, const std::string& b) { return textEquals(a, b); }
  static void hash(Hasher& h, const std::string& v) { h.combine(textHash(v)); }
};

template <>
struct FieldOps<double> {
  static bool equal(double a, double b) { return a == b; }
  // 0 and -0 are equal, so they hash alike.
  static void hash(Hasher& h, double v) { h.combine(std::hash<double>{}(v == 0 ? 0.0 : v)); }
};

// Byte vectors hash as one block through std::hash of a string_view over their storage, not byte
// by byte; equality stays plain ==.
template <>
struct FieldOps<std::vector<std::uint8_t>> {
  static bool equal(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    return a == b;
  }
  static void hash(Hasher& h, const std::vector<std::uint8_t>& v) {
    h.combine(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
};

template <>
struct FieldOps<SharedBytes> {
  static bool equal(const SharedBytes& a, const SharedBytes& b) { return a == b; }
  // The same block hashing as for byte vectors, over the shared buffer's data and size.
  static void hash(Hasher& h, const SharedBytes& v) {
    h.combine(std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(v.data()), v.size())));
  }
};

// None equals none; texts by canonical equivalence, as std::optional<std::string>.
template <>
struct FieldOps<SharedText> {
  // Presence must match first. Two absent values are equal, shared storage settles equality
  // without scanning the text, and only otherwise are the texts compared canonically.
  static bool equal(const SharedText& a, const SharedText& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || a.sharesStorageWith(b) || textEquals(*a, *b);
  }
  static void hash(Hasher& h, const SharedText& v) {
    // The presence flag goes in before the text, so an absent value and a present one feed
    // different streams.
    h.combine(v ? 1 : 0);
    if (v) h.combine(textHash(*v));
  }
};

template <class T>
struct FieldOps<std::optional<T>> {
  static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || FieldOps<T>::equal(*a, *b);
  }
  // Mirrors equal: the flag 0 or 1 goes in first, then the value only when one is present.
  static void hash(Hasher& h, const std::optional<T>& v) {
    h.combine(v ? 1 : 0);
    if (v) FieldOps<T>::hash(h, *v);
  }
};

// Element by element for any vector except bytes; sizes are compared first so the loop never
// indexes past the shorter vector.
template <class T>
struct FieldOps<std::vector<T>, std::enable_if_t<!std::is_same_v<T, std::uint8_t>>> {
  static bool equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!FieldOps<T>::equal(a[i], b[i])) return false;
    }
    return true;
  }
  static void hash(Hasher& h, const std::vector<T>& v) {
    // Mixing the size first keeps different splits apart: {{1},{2,3}} feeds 2,1,1,2,2,3 while
    // {{1,2},{3}} feeds 2,2,1,2,1,3.
    h.combine(v.size());
    for (const auto& element : v) FieldOps<T>::hash(h, element);
  }
};

// Expands one FieldOps::equal call per tuple index joined by &&, so comparison stops at the first
// unequal field; remove_cvref_t strips the references that std::tie produces so that the right
// specialization is picked.
template <class Tuple>
bool fieldsEqual(const Tuple& a, const Tuple& b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (FieldOps<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::equal(std::get<I>(a),
                                                                                std::get<I>(b)) &&
            ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple>
std::size_t hashFields(const Tuple& t) {
  Hasher h;
  // The comma fold runs left to right, so every field goes into one Hasher in declaration order,
  // and reordering fields() changes every hash.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (FieldOps<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::hash(h, std::get<I>(t)), ...);
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
  return h.finalize();
}

}  // namespace vantler

// Equality and std::hash of a record from its fields(); use at global scope after the record.
#define VANTLER_MEMBERWISE_HASH(Type)                                     \
  template <>                                                             \
  struct std::hash<Type> {                                                \
    std::size_t operator()(const Type& v) const noexcept {                \
      return ::vantler::hashFields(v.fields());                           \
    }                                                                     \
  }

// Defines a friend operator==, so it goes inside the record's body, unlike the hash macro; both
// read the same fields(), so equal records hash alike.
#define VANTLER_MEMBERWISE_EQUALITY(Type)                                 \
  friend bool operator==(const Type& a, const Type& b) {                  \
    return ::vantler::fieldsEqual(a.fields(), b.fields());                \
  }
