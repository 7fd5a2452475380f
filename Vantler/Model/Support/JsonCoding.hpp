#pragma once

// The records' JSON forms, declared without the JSON library's full header:
//   std::string encodeJSON(const T&);              compact JSON text
//   Decoded<T> decodeJSON<T>(std::string_view);    the record, or the decoder's error
// A record's header declares VANTLER_JSON_CODING(T); its source defines the two members with
// Vantler/Model/Support/JsonSupport.hpp and instantiates the text functions with VANTLER_JSON_TEXT(T).

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantler {

using JSON = nlohmann::ordered_json;

// The decoder's own error; never a partial value.
struct DecodeError {
  enum class Kind {
    invalidJSON,    // the text is not JSON
    keyNotFound,    // a required key is missing
    typeMismatch,   // a value of the wrong JSON type
    dataCorrupted,  // right type, unusable value (unknown case name, out-of-range number, ...)
  };
  Kind kind;
  std::string codingPath;  // dotted keys and [indexes] to the failing value; empty at the top
  std::string message;

  std::string description() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

struct CodingPath;

template <class T>
struct JSONCoding;

template <class T>
concept JSONCodable = requires { &JSONCoding<T>::encode; };

// True for a container other than std::vector whose JSON form is the array of its elements
// (it iterates them and is made from a std::vector of them).
template <class T>
struct JSONArrayForm : std::false_type {};

template <class T>
std::string encodeJSON(const T& value);

template <class T>
Decoded<T> decodeJSON(std::string_view text);

// The text form of a JSON-codable record is its JSON text.
template <JSONCodable T>
std::ostream& operator<<(std::ostream& os, const T& value) {
  return os << encodeJSON(value);
}

}  // namespace vantler

// Inside namespace vantler, after the record.
#define VANTLER_JSON_CODING(T)                                     \
  template <>                                                      \
  struct JSONCoding<T> {                                           \
    static void encode(JSON& out, const T& value);                 \
    static Decoded<T> decode(const JSON& in, const CodingPath& at); \
  }
