#pragma once

// The JSON value that carries a request's params and a response's data.

#include <cstdint>
#include <map>
#include <string>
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

  NetloomCLIValue() : storage_(Null{}) {}
  explicit NetloomCLIValue(Storage storage) : storage_(std::move(storage)) {}

  static NetloomCLIValue string(std::string text) { return NetloomCLIValue(Storage(std::move(text))); }
  static NetloomCLIValue integer(std::int64_t value) { return NetloomCLIValue(Storage(value)); }
  static NetloomCLIValue number(double value) { return NetloomCLIValue(Storage(value)); }
  static NetloomCLIValue boolean(bool value) { return NetloomCLIValue(Storage(value)); }
  static NetloomCLIValue array(Array values) { return NetloomCLIValue(Storage(std::move(values))); }
  static NetloomCLIValue object(Object members) { return NetloomCLIValue(Storage(std::move(members))); }
  static NetloomCLIValue null() { return NetloomCLIValue(); }

  const Storage& storage() const { return storage_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage_);
  }

  bool operator==(const NetloomCLIValue&) const = default;

 private:
  Storage storage_;
};

using NetloomCLIParams = NetloomCLIValue::Object;

}  // namespace netloom::cli
