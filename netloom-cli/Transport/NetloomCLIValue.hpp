/*
 * Holds one JSON value as a variant over seven alternatives, with a factory for each kind and
 * typed read access. The factories build through the private in_place_type constructor, which
 * picks the alternative by type and never by conversion, while the public constructor takes a
 * variant that is already built. get<T> returns a pointer that is null when another alternative is
 * held. Defaulted equality compares the alternative index first, so integer(1) differs from
 * number(1.0), and it compares arrays and objects element by element.
 */
#pragma once

// The JSON value that carries a request's params and a response's data.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace netloom::cli {

class NetloomCLIValue {
 public:
  using Array = std::vector<NetloomCLIValue>;
  using Object = std::map<std::string, NetloomCLIValue>;
  struct Null {
    bool operator==(const Null&) const = default;
  };
  // The seven alternatives in their fixed order; an int never equals a double.
  using Storage = std::variant<std::string, std::int64_t, double, bool, Array, Object, Null>;

  // A default-constructed value is JSON null, and null() returns one.
  NetloomCLIValue() : storage_(Null{}) {}
  explicit NetloomCLIValue(Storage storage) : storage_(std::move(storage)) {}

  static NetloomCLIValue string(std::string text) { return NetloomCLIValue(std::in_place_type<std::string>, std::move(text)); }
  static NetloomCLIValue integer(std::int64_t value) { return NetloomCLIValue(std::in_place_type<std::int64_t>, value); }
  static NetloomCLIValue number(double value) { return NetloomCLIValue(std::in_place_type<double>, value); }
  static NetloomCLIValue boolean(bool value) { return NetloomCLIValue(std::in_place_type<bool>, value); }
  static NetloomCLIValue array(Array values) { return NetloomCLIValue(std::in_place_type<Array>, std::move(values)); }
  static NetloomCLIValue object(Object members) { return NetloomCLIValue(std::in_place_type<Object>, std::move(members)); }
  static NetloomCLIValue null() { return NetloomCLIValue(); }

  const Storage& storage() const { return storage_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage_);
  }

  bool operator==(const NetloomCLIValue&) const = default;

 private:
  template <class T, class... Arguments>
  explicit NetloomCLIValue(std::in_place_type_t<T> type, Arguments&&... arguments)
      : storage_(type, std::forward<Arguments>(arguments)...) {}

  Storage storage_;
};

using NetloomCLIParams = NetloomCLIValue::Object;

}  // namespace netloom::cli
