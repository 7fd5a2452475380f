/*
 * Turns records into nlohmann ordered JSON and back. encodeValue and decodeValue choose a form by
 * type at compile time: scalars, dates as numbers, bytes as Base64, UUID and file URL strings,
 * enum case names, arrays, and otherwise a record's JSONCoding. Records describe their fields as a
 * tuple of field and defaultedField descriptors. encodeRecord writes them in order, and
 * decodeRecord reads them through one ObjectDecoder, which keeps the first error. Decoding passes
 * a CodingPath down through each key and index, so an error names where it happened and nesting
 * depth can be capped.
 */
#pragma once

// The one JSON helper layer of the records (include from sources only: it pulls in nlohmann).
// Optionals are written only when present; a missing or null key decodes as absent; unknown keys
// are ignored; required keys are enforced; integers are checked strictly per width; texts are
// written with invalid UTF-8 replaced by U+FFFD.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Base64.hpp"
#include "Vantler/Model/Support/Date.hpp"
#include "Vantler/Model/Support/EnumNames.hpp"
#include "Vantler/Model/Support/FileURL.hpp"
#include "Vantler/Model/Support/JsonCoding.hpp"
#include "Vantler/Model/Support/SharedBytes.hpp"
#include "Vantler/Model/Support/SharedText.hpp"
#include "Vantler/Model/Support/Text.hpp"
#include "Vantler/Model/Support/UUID.hpp"

namespace vantler {

// Deeper nesting is refused rather than risking the stack on hostile input.
inline constexpr std::size_t kMaximumJSONDepth = 256;

// A chain of nodes on the stack, from a value up to the root. Each node points at its parent and
// views its key, so the parent and the key text must outlive every child made from them. The root
// has no parent and depth 0, and it renders as empty.
struct CodingPath {
  const CodingPath* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
  std::size_t depth = 0;

  // Each step down adds one to the depth, which decodeValue checks against kMaximumJSONDepth.
  CodingPath child(std::string_view k) const { return {this, k, 0, false, depth + 1}; }
  CodingPath element(std::size_t i) const { return {this, {}, i, true, depth + 1}; }
  std::string render() const;
};

DecodeError decodeFailure(DecodeError::Kind kind, const CodingPath& at, std::string message);

// Detects std::vector, so vectors of any element type encode and decode as JSON arrays.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
void encodeValue(JSON& out, const T& value);
template <class T>
Decoded<T> decodeValue(const JSON& in, const CodingPath& at);

namespace json_detail {

// Accepts any JSON number that is whole and fits T, and puts the number's own text in the range
// error.
template <std::integral T>
Decoded<T> decodeInteger(const JSON& in, const CodingPath& at) {
  using Limits = std::numeric_limits<T>;
  const auto outOfRange = [&](const std::string& shown) -> Decoded<T> {
    return std::unexpected(decodeFailure(DecodeError::Kind::dataCorrupted, at,
                                         "Number " + shown + " does not fit the field's width."));
  };
  // nlohmann stores parsed non-negative integers as unsigned, so they take this branch first;
  // values above INT64_MAX can only arrive here. For example, 70000 exceeds 65535 for
  // std::uint16_t and fails.
  if (in.is_number_unsigned()) {
    const auto v = in.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(Limits::max())) return outOfRange(std::to_string(v));
    return static_cast<T>(v);
  }
  // A negative value always fails for an unsigned T: -1 for std::uint32_t is out of range.
  if (in.is_number_integer()) {
    const auto v = in.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v < static_cast<std::int64_t>(Limits::min()) ||
          v > static_cast<std::int64_t>(Limits::max()))
        return outOfRange(std::to_string(v));
    } else {
      if (v < 0 || static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(Limits::max()))
        return outOfRange(std::to_string(v));
    }
    return static_cast<T>(v);
  }
  if (in.is_number_float()) {
    const double d = in.get<double>();
    // Whole numbers written with a fraction or exponent are accepted; fractions are not.
    const double low = std::is_signed_v<T> ? -std::ldexp(1.0, Limits::digits) : 0.0;
    // The bounds are plus or minus 2^digits, which a double holds exactly. For std::int32_t,
    // -2147483648.0 through 2147483647.0 pass and 2147483648.0 fails.
    const double high = std::ldexp(1.0, Limits::digits);
    // 2.5 fails here because trunc(2.5) differs from it, while 1e2 passes as 100.
    if (!std::isfinite(d) || d != std::trunc(d) || d < low || d >= high) {
      return outOfRange(in.dump());
    }
    return static_cast<T>(d);
  }
  // Strings, booleans, null, arrays and objects give a type mismatch that names the JSON type
  // found.
  return std::unexpected(decodeFailure(DecodeError::Kind::typeMismatch, at,
                                       "Expected a whole number but found " +
                                           std::string(in.type_name()) + "."));
}

inline Decoded<std::string> decodeString(const JSON& in, const CodingPath& at) {
  if (!in.is_string()) {
    return std::unexpected(decodeFailure(DecodeError::Kind::typeMismatch, at,
                                         "Expected a string but found " +
                                             std::string(in.type_name()) + "."));
  }
  return in.get<std::string>();
}

}  // namespace json_detail

// Byte vectors are tested before the general vector branch, so bytes become one Base64 string
// rather than an array of numbers.
template <class T>
void encodeValue(JSON& out, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    out = value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    // ASCII text skips the UTF-8 repair; any other text is repaired before it is stored.
    out = isASCII(value) ? value : sanitizedUTF8(value);
  } else if constexpr (std::is_same_v<T, SharedText>) {
    // The text; a field of this type is written only when there is one.
    out = isASCII(*value) ? std::string(*value) : sanitizedUTF8(*value);
  } else if constexpr (std::integral<T>) {
    out = value;
  } else if constexpr (std::is_same_v<T, double>) {
    out = value;
  } else if constexpr (std::is_same_v<T, Date>) {
    // A Date is written as its bare seconds, so 1.5 seconds after 1970 becomes 1.5.
    out = value.secondsSince1970;
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    out = netloom::platform::base64Encoded(value);
  } else if constexpr (std::is_same_v<T, SharedBytes>) {
    out = netloom::platform::base64Encoded(value.span());
  } else if constexpr (std::is_same_v<T, UUID>) {
    out = value.uuidString();
  } else if constexpr (std::is_same_v<T, FileURL>) {
    out = value.urlString();
  } else if constexpr (NamedEnum<T>) {
    // Enums are written by case name, so renaming a case changes the JSON form.
    out = std::string(rawValue(value));
  } else if constexpr (IsVector<T>::value || JSONArrayForm<T>::value) {
    out = JSON::array();
    // Each element goes through encodeValue again, so nested vectors and records work.
    for (const auto& element : value) {
      JSON item;
      encodeValue(item, element);
      out.push_back(std::move(item));
    }
  } else {
    // The object exists before the record's encoder runs, so encodeField can add keys to it, and a
    // record with no fields writes {}.
    out = JSON::object();
    JSONCoding<T>::encode(out, value);
  }
}

// Follows encodeValue's type order, so each form reads back as it was written. bool is tested
// before the integral branch, where decodeInteger would accept numbers as booleans.
template <class T>
Decoded<T> decodeValue(const JSON& in, const CodingPath& at) {
  using Kind = DecodeError::Kind;
  // This check runs on entry for every type, so the error reports the path of the first value past
  // the limit, at depth 257.
  if (at.depth > kMaximumJSONDepth) {
    return std::unexpected(decodeFailure(Kind::dataCorrupted, at, "The JSON nests too deeply."));
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) {
      return std::unexpected(decodeFailure(
          Kind::typeMismatch, at, "Expected a boolean but found " + std::string(in.type_name()) + "."));
    }
    return in.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json_detail::decodeString(in, at);
  } else if constexpr (std::is_same_v<T, SharedText>) {
    // Reads a plain string first, so type errors match those of std::string.
    auto text = json_detail::decodeString(in, at);
    if (!text) return std::unexpected(text.error());
    return SharedText(*text);
  } else if constexpr (std::integral<T>) {
    return json_detail::decodeInteger<T>(in, at);
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, Date>) {
    // Any JSON number is accepted, integer or not, so 3 decodes as 3.0.
    if (!in.is_number()) {
      return std::unexpected(decodeFailure(
          Kind::typeMismatch, at, "Expected a number but found " + std::string(in.type_name()) + "."));
    }
    const double d = in.get<double>();
    // Infinity or NaN is refused if the JSON value holds one.
    if (!std::isfinite(d)) {
      return std::unexpected(decodeFailure(Kind::dataCorrupted, at, "The number is not finite."));
    }
    if constexpr (std::is_same_v<T, Date>) {
      return Date{d};
    } else {
      return d;
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>> ||
                       std::is_same_v<T, SharedBytes>) {
    auto text = json_detail::decodeString(in, at);
    if (!text) return std::unexpected(text.error());
    // Invalid Base64 is reported as corrupted data at this path rather than as a type mismatch.
    auto bytes = netloom::platform::base64Decoded(*text);
    if (!bytes) {
      return std::unexpected(decodeFailure(Kind::dataCorrupted, at, "Invalid Base64 data."));
    }
    if constexpr (std::is_same_v<T, SharedBytes>) {
      return SharedBytes(*bytes);
    } else {
      return std::move(*bytes);
    }
  } else if constexpr (std::is_same_v<T, UUID>) {
    auto text = json_detail::decodeString(in, at);
    if (!text) return std::unexpected(text.error());
    auto uuid = UUID::fromString(*text);
    if (!uuid) {
      return std::unexpected(
          decodeFailure(Kind::dataCorrupted, at, "Attempted to decode UUID from invalid UUID string."));
    }
    return *uuid;
  } else if constexpr (std::is_same_v<T, FileURL>) {
    auto text = json_detail::decodeString(in, at);
    if (!text) return std::unexpected(text.error());
    // FileURL::fromURLString's rules apply, so relative paths, queries, fragments and bad escapes
    // all fail here.
    auto url = FileURL::fromURLString(*text);
    if (!url) {
      return std::unexpected(decodeFailure(Kind::dataCorrupted, at, "Invalid file URL string."));
    }
    return *url;
  } else if constexpr (NamedEnum<T>) {
    auto text = json_detail::decodeString(in, at);
    if (!text) return std::unexpected(text.error());
    // Case names must match exactly, so "TCP" does not decode a case named "tcp".
    auto value = fromRaw<T>(*text);
    if (!value) {
      return std::unexpected(decodeFailure(Kind::dataCorrupted, at,
                                           "Cannot initialize the enumeration from invalid String "
                                           "value " + sanitizedUTF8(*text) + "."));
    }
    return *value;
  } else if constexpr (JSONArrayForm<T>::value) {
    // Decoded as a std::vector of its elements at the same path, then built from that vector.
    auto elements = decodeValue<std::vector<typename T::value_type>>(in, at);
    if (!elements) return std::unexpected(std::move(elements.error()));
    return T(std::move(*elements));
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) {
      return std::unexpected(decodeFailure(
          Kind::typeMismatch, at, "Expected an array but found " + std::string(in.type_name()) + "."));
    }
    T out;
    out.reserve(in.size());
    std::size_t index = 0;
    for (const auto& item : in) {
      // Elements are decoded in order, and the first failure aborts the whole array with the
      // element's index in the path, for example "[3]".
      auto element = decodeValue<typename T::value_type>(item, at.element(index++));
      if (!element) return std::unexpected(std::move(element.error()));
      out.push_back(std::move(*element));
    }
    return out;
  } else {
    // Any other type must be a JSON object before the record's own decode runs.
    if (!in.is_object()) {
      return std::unexpected(decodeFailure(
          Kind::typeMismatch, at, "Expected an object but found " + std::string(in.type_name()) + "."));
    }
    return JSONCoding<T>::decode(in, at);
  }
}

// Writes `key` always.
template <class T>
void encodeField(JSON& object, std::string_view key, const T& value) {
  // operator[] creates the key, so writing the same key twice replaces the earlier value.
  encodeValue(object[std::string(key)], value);
}

// Writes `key` only when the value is present. JSON has no NaN or infinity: such a number is
// left out rather than written as null (encoding never fails).
template <class T>
void encodeField(JSON& object, std::string_view key, const std::optional<T>& value) {
  // An absent value writes no key, which decodes back as absent. A NaN optional double likewise
  // becomes a missing key and reads back as absent.
  if (!value) return;
  if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(*value)) return;
  } else if constexpr (std::is_same_v<T, Date>) {
    if (!std::isfinite(value->secondsSince1970)) return;
  }
  encodeValue(object[std::string(key)], *value);
}

// A shared text is optional: written only when there is one.
inline void encodeField(JSON& object, std::string_view key, const SharedText& value) {
  // As a non-template overload, this is chosen over the generic encodeField for SharedText
  // members.
  if (value) encodeValue(object[std::string(key)], value);
}

// Reads the keys of one object; the first failure is kept and later reads do nothing.
class ObjectDecoder {
 public:
  // Holds references, so the JSON object and the path must outlive the decoder.
  ObjectDecoder(const JSON& object, const CodingPath& at) : object_(object), at_(at) {}

  template <class T>
  std::optional<T> required(std::string_view key) {
    // After a failure, later reads return nothing without touching the object, so a record's
    // remaining fields are skipped cheaply.
    if (error_) return std::nullopt;
    const auto it = object_.find(key);
    if (it == object_.end()) {
      // A missing key is reported at the enclosing object's path, and the message names the key.
      error_ = decodeFailure(DecodeError::Kind::keyNotFound, at_,
                             "No value associated with key \"" + std::string(key) + "\".");
      return std::nullopt;
    }
    if (it->is_null()) {
      // A null required value is reported at the key's own path, unlike a missing key.
      error_ = decodeFailure(DecodeError::Kind::typeMismatch, at_.child(key),
                             "Expected a value but found null.");
      return std::nullopt;
    }
    // The value is decoded at the child path, so nested errors extend it, as in "layers[0].name".
    return take(decodeValue<T>(*it, at_.child(key)));
  }

  // A missing key and null both give an absent value.
  template <class T>
  std::optional<T> optional(std::string_view key) {
    if (error_) return std::nullopt;
    const auto it = object_.find(key);
    // Only absence and null are forgiven; a present value of the wrong form still fails the whole
    // record.
    if (it == object_.end() || it->is_null()) return std::nullopt;
    return take(decodeValue<T>(*it, at_.child(key)));
  }

  bool failed() const { return error_.has_value(); }
  // Call only after failed() returns true; it copies the stored error.
  std::unexpected<DecodeError> failure() const { return std::unexpected(*error_); }

 private:
  template <class T>
  std::optional<T> take(Decoded<T>&& value) {
    // Moves a failed result's error into error_. required and optional return early once an error
    // exists, so this never replaces an earlier error.
    if (!value) {
      error_ = std::move(value.error());
      return std::nullopt;
    }
    return std::move(*value);
  }

  const JSON& object_;
  const CodingPath& at_;
  // Empty until the first failure.
  std::optional<DecodeError> error_;
};

// A record's JSON form as a table of its fields: keys are the field names, in declaration order.
// A std::optional member is written only when present and decodes from a missing key or null;
// every other member is required, except one marked defaultedField (missing or null gives M{}).
template <class T, class M, bool kDefaulted = false>
struct JSONField {
  // The JSON key. It is viewed rather than owned, so the text it names must outlive the
  // descriptor.
  std::string_view key;
  // The record member that is read on encode and filled on decode.
  M T::*member;
};

template <class T, class M>
constexpr JSONField<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

// Marks a required member whose missing or null key decodes as M{}, for example 0 or an empty
// vector.
template <class T, class M>
constexpr JSONField<T, M, true> defaultedField(std::string_view key, M T::*member) {
  return {key, member};
}

namespace json_detail {

template <class M>
struct IsOptional : std::false_type {};
template <class M>
struct IsOptional<std::optional<M>> : std::true_type {};
// SharedText counts as optional, so a missing or null key leaves it absent.
template <>
struct IsOptional<SharedText> : std::true_type {};

template <class M>
struct Present {
  // Wraps the read of a required or defaulted member, so unwrapField can tell it apart from an
  // optional member's std::optional.
  std::optional<M> value;
};

template <class T, class M, bool kDefaulted>
auto readField(ObjectDecoder& d, const JSONField<T, M, kDefaulted>& f) {
  if constexpr (IsOptional<M>::value) {
    return d.optional<typename M::value_type>(f.key);
  } else if constexpr (kDefaulted) {
    // A malformed value that is present still records an error; value_or only covers absence.
    return Present<M>{d.optional<M>(f.key).value_or(M{})};
  } else {
    // Empty after a failure; decodeRecord checks failed() before unwrapping it.
    return Present<M>{d.required<M>(f.key)};
  }
}

template <class M>
M&& unwrapField(Present<M>&& p) {
  // Only reached after a successful read, so the optional holds a value.
  return std::move(*p.value);
}
template <class M>
std::optional<M>&& unwrapField(std::optional<M>&& o) {
  // Optional members keep their std::optional, whether it holds a value or not.
  return std::move(o);
}

}  // namespace json_detail

template <class T, class... F>
void encodeRecord(JSON& out, const T& value, const std::tuple<F...>& fields) {
  // The fold writes fields in tuple order, and ordered_json keeps that insertion order in the
  // text.
  std::apply([&](const auto&... f) { (encodeField(out, f.key, value.*(f.member)), ...); }, fields);
}

// Builds T from the decoded fields in declaration order (aggregate or memberwise constructor).
template <class T, class... F>
Decoded<T> decodeRecord(const JSON& in, const CodingPath& at, const std::tuple<F...>& fields) {
  ObjectDecoder d(in, at);
  // Braced initialisation evaluates the reads left to right, so the reported error comes from the
  // first failing field in declaration order.
  auto values = std::apply(
      [&](const auto&... f) { return std::tuple{json_detail::readField(d, f)...}; }, fields);
  // Every field has been read before this check, and with no error every Present holds a value.
  if (d.failed()) return d.failure();
  // Parentheses build T from the unwrapped values, through either a memberwise constructor or
  // aggregate initialisation.
  return std::apply(
      [](auto&&... v) { return T(json_detail::unwrapField(std::move(v))...); }, std::move(values));
}

template <class T>
std::string encodeJSON(const T& value) {
  JSON out;
  encodeValue(out, value);
  // Writes compact output with indent -1 and keeps non-ASCII UTF-8 as it is; invalid UTF-8 that
  // remains is replaced rather than thrown on.
  return out.dump(-1, ' ', false, JSON::error_handler_t::replace);
}

Decoded<JSON> parseJSONText(std::string_view text);

template <class T>
Decoded<T> decodeJSON(std::string_view text) {
  auto parsed = parseJSONText(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Starts from the root path at depth 0, so top-level errors render with an empty path.
  return decodeValue<T>(*parsed, CodingPath{});
}

}  // namespace vantler

// In a record's source, inside namespace vantler.
#define VANTLER_JSON_TEXT(T)                          \
  template std::string encodeJSON<T>(const T& value); \
  template Decoded<T> decodeJSON<T>(std::string_view text)

// In a record's source, inside namespace vantler:
//   VANTLER_JSON_RECORD(PacketLayer, field("name", &PacketLayer::name), ...);
#define VANTLER_JSON_RECORD(T, ...)                                          \
  void JSONCoding<T>::encode(JSON& out, const T& value) {                    \
    encodeRecord(out, value, std::tuple{__VA_ARGS__});                       \
  }                                                                          \
  Decoded<T> JSONCoding<T>::decode(const JSON& in, const CodingPath& at) {   \
    return decodeRecord<T>(in, at, std::tuple{__VA_ARGS__});                 \
  }                                                                          \
  VANTLER_JSON_TEXT(T)
